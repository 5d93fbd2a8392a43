/*
 * Checks a URL against a policy and a fixed character set, then starts an opener program with the
 * URL as one argument, with no shell between. openUrl and launchProgram both end in spawnUnwaited,
 * which records the child's pid in a list shared under one mutex. Ended children are collected at
 * the next spawn or by reapOpenedChildren, so a zombie can stay until then.
 */
#include "platform/UrlOpener.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sonvale::platform {
namespace {

struct Openers {
    std::mutex mu;
    std::string override;        // guarded by mu
    std::vector<pid_t> children; // guarded by mu
};

// Never freed: the module's exit hook reaps after static destruction may
// have begun.
Openers& openers()
{
    static Openers* o = new Openers();
    return *o;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Precondition: isHex(c). Digits sort before letters in ASCII, so one comparison separates them;
// 'F' gives 5 + 10 = 15.
int hexValue(char c) { return c <= '9' ? c - '0' : (lower(c) - 'a' + 10); }

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHostChar(char c) { return isAlnum(c) || c == '-' || c == '.'; }

bool isRestChar(char c)
{
    if (isAlnum(c))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '/': case '?': case '=':
    case '&': case '+': case '#': case '%': case ':':
        return true;
    default:
        return false;
    }
}

bool contains(const std::vector<std::string>& list, const std::string& s)
{
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::string openerProgram()
{
    {
        std::lock_guard lock(openers().mu);
        if (!openers().override.empty())
            return openers().override;
    }
    for (const char* p : { "/usr/bin/xdg-open", "/usr/local/bin/xdg-open" })
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

// Caller holds the openers' mutex.
void reapLocked(bool wait)
{
    std::erase_if(openers().children, [wait](pid_t pid) {
        int status = 0;
        for (;;) {
            // With WNOHANG, 0 means the child is still running, so its pid stays listed.
            const pid_t r = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
            if (r == -1 && errno == EINTR)
                continue;
            // Finished, or no longer ours to wait for (ECHILD): forget it.
            return r != 0;
        }
    });
}

} // namespace

bool isAllowedUrl(std::string_view url, const UrlPolicy& policy)
{
    if (url.empty() || url.size() > policy.maxLength)
        return false;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return false;
    // Only the URL's side is lowered, so the policy's schemes and hosts must be lower case to
    // match.
    const std::string scheme = lowered(url.substr(0, sep));
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return c >= 'a' && c <= 'z'; })
        || !contains(policy.schemes, scheme))
        return false;
    const auto rest = url.substr(sep + 3);
    const auto hostEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const auto host = rest.substr(0, hostEnd);
    // The match is on the whole host, so a subdomain needs its own entry. ':' and '@' are not host
    // characters, which refuses ports and user names: "example.com:443" fails.
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostChar) || !contains(policy.hosts, lowered(host)))
        return false;
    const auto tail = rest.substr(hostEnd);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = tail[i];
        if (!isRestChar(c))
            return false;
        if (c == '%') {
            // Both hex digits must lie inside the tail: for "/%4", i is 1 and the size 3, so 3 >=
            // 3 refuses it. "%0a" decodes to 10, below 0x20, and is refused too.
            if (i + 2 >= tail.size() || !isHex(tail[i + 1]) || !isHex(tail[i + 2]))
                return false;
            const int byte = hexValue(tail[i + 1]) * 16 + hexValue(tail[i + 2]);
            if (byte < 0x20 || byte == 0x7f)
                return false; // an encoded control character
            i += 2;
        }
    }
    return true;
}

namespace {

// Starts `program` with the caller's environment, stdin from /dev/null, no
// descriptor above 2 and default signal handling; reaped by a later call.
OpenResult spawnUnwaited(const std::string& program, std::vector<std::string> args)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return OpenResult::failed;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return OpenResult::failed;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Keeps descriptors that the process opened without close-on-exec from leaking into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child would otherwise inherit the calling thread's blocked signals and the process's
    // ignored ones. Both settings take effect only through the flags set below.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Held from the spawn to the push_back, so a concurrent reapOpenedChildren cannot run in
    // between and miss the new child.
    std::lock_guard lock(openers().mu);
    reapLocked(false);
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return OpenResult::failed;
    // The result says only that the program started; its exit status is never looked at.
    openers().children.push_back(pid);
    return OpenResult::opened;
}

} // namespace

OpenResult openUrl(std::string_view url, const UrlPolicy& policy)
{
    if (!isAllowedUrl(url, policy))
        return OpenResult::refused;
    const std::string program = openerProgram();
    // An override may be any string; a relative one is refused because it would depend on the
    // current directory.
    if (program.empty() || program.front() != '/')
        return OpenResult::failed;
    return spawnUnwaited(program, { "xdg-open", std::string(url) });
}

OpenResult launchProgram(const std::string& absolutePath)
{
    if (absolutePath.empty() || absolutePath.front() != '/' || ::access(absolutePath.c_str(), X_OK) != 0)
        return OpenResult::failed;
    const auto slash = absolutePath.find_last_of('/');
    // The file name becomes argv[0]: "/opt/a/tool" passes "tool". The check above ensures that a
    // slash is found.
    return spawnUnwaited(absolutePath, { absolutePath.substr(slash + 1) });
}

void setOpenerProgramForTests(const std::string& absolutePath)
{
    std::lock_guard lock(openers().mu);
    openers().override = absolutePath;
}

void reapOpenedChildren(bool wait)
{
    // With wait set, the mutex stays held until the last listed child ends, so spawns on other
    // threads block meanwhile.
    std::lock_guard lock(openers().mu);
    reapLocked(wait);
}

} // namespace sonvale::platform
