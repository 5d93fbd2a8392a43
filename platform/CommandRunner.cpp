#include "platform/CommandRunner.h"

#include "platform/CommandKeeper.h"
#include "platform/Log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sonvale::command {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

struct Fds {
    int fd[6] = {-1, -1, -1, -1, -1, -1};
    ~Fds()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void close(int i)
    {
        if (fd[i] >= 0)
            ::close(fd[i]);
        fd[i] = -1;
    }
};

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The module (shared object or program) that holds this code: the
// plug-in's Sonvale.so in its bundle, or a program that links the runner.
std::string moduleFile()
{
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&moduleFile), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
        return {};
    std::string file;
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        file = map->l_name;
    } else {
        // The program itself: dladdr would only give its argv[0].
        char buf[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf)
            return {};
        file.assign(buf, static_cast<std::size_t>(n));
    }
    if (file.front() != '/') {
        // Loaded by a relative name: resolved against the current folder.
        char* real = ::realpath(file.c_str(), nullptr);
        if (real == nullptr)
            return {};
        file = real;
        std::free(real);
    }
    return file;
}

// Says once per process why no command can run (`why`: "is missing beside
// the plug-in's module", "cannot be started").
void sayOnce(std::atomic<bool>& said, const char* why)
{
    if (!said.exchange(true))
        log::writef(log::Level::error, log::Dest::systemLog,
                    "[Sonvale] command runner: the program %s %s; system tools (nft) cannot run",
                    keeper::kProgramName, why);
}

std::atomic<bool> saidMissing{false};
std::atomic<bool> saidUnstartable{false};

} // namespace

const std::string& keeperPath()
{
    static const std::string path = [] {
        const auto file = moduleFile();
        const auto slash = file.rfind('/');
        return slash == std::string::npos ? std::string() : file.substr(0, slash + 1) + keeper::kProgramName;
    }();
    return path;
}

bool succeeded(const Outcome& outcome)
{
    return outcome.status == Status::Exited && outcome.exitCode == 0;
}

Outcome run(const std::string& path, const std::vector<std::string>& args, const Limits& limits)
{
    Outcome out;
    if (path.empty() || path.front() != '/' || !isExecutableFile(path))
        return out;
    // Without its keeper no command runs: the host is never copied instead.
    const auto& keeperFile = keeperPath();
    if (keeperFile.empty() || !isExecutableFile(keeperFile)) {
        sayOnce(saidMissing, "is missing beside the plug-in's module");
        return out;
    }
    // 0/1 the output, 2/3 the keeper's report, 4/5 the caller's word to the keeper.
    enum { kOutRead, kOutWrite, kStatusRead, kStatusWrite, kControlRead, kControlWrite };
    Fds fds;
    if (::pipe2(&fds.fd[kOutRead], O_CLOEXEC) != 0 || ::pipe2(&fds.fd[kStatusRead], O_CLOEXEC) != 0
        || ::pipe2(&fds.fd[kControlRead], O_CLOEXEC) != 0)
        return out;
    // The keeper's ends move to 10 and up, so placing them at 1, 3 and 4 in
    // the keeper can never overwrite one another.
    for (int i : {kOutWrite, kStatusWrite, kControlRead}) {
        if (fds.fd[i] >= 10)
            continue;
        const int moved = ::fcntl(fds.fd[i], F_DUPFD_CLOEXEC, 10);
        if (moved < 0)
            return out;
        fds.close(i);
        fds.fd[i] = moved;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(keeperFile.c_str()));
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Tools print their plain, untranslated output; nothing of the host's environment leaks in.
    char pathVar[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char langVar[] = "LC_ALL=C";
    char* envp[] = {pathVar, langVar, nullptr};

    // Exactly the keeper's descriptors (nothing of the host's), an empty
    // signal mask and default dispositions. posix_spawn neither copies the
    // host's memory nor runs its atfork handlers.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds.fd[kOutWrite], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds.fd[kStatusWrite], keeper::kReportFd);
    ::posix_spawn_file_actions_adddup2(&actions, fds.fd[kControlRead], keeper::kControlFd);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, keeper::kControlFd + 1);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs < 0 ? 0 : limits.timeoutMs);
    pid_t keeperPid = -1;
    const int spawnError = ::posix_spawn(&keeperPid, keeperFile.c_str(), &actions, &attr, argv.data(), envp);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    fds.close(kOutWrite);
    fds.close(kStatusWrite);
    fds.close(kControlRead);
    if (spawnError != 0) {
        if (spawnError != EAGAIN && spawnError != ENOMEM)
            sayOnce(saidUnstartable, "cannot be started");
        return out;
    }

    // Ends the keeper's wait (it then kills everything below it) and collects
    // its report and its exit; the keeper's kill round is bounded.
    auto collect = [&](bool stop) {
        if (stop)
            fds.close(kControlWrite);
        keeper::Report report;
        std::size_t got = 0;
        while (got < sizeof report) {
            const ssize_t n = ::read(fds.fd[kStatusRead], reinterpret_cast<char*>(&report) + got, sizeof report - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        fds.close(kControlWrite);
        int status = 0;
        while (::waitpid(keeperPid, &status, 0) < 0 && errno == EINTR) {
        }
        if (got < sizeof report)
            return Status::Signalled; // the keeper itself was killed
        if (report.kind == keeper::kNotStarted)
            return Status::NotStarted;
        if (report.kind == keeper::kExited) {
            out.exitCode = report.value;
            return Status::Exited;
        }
        return Status::Signalled;
    };
    auto cancelled = [&] { return limits.cancel != nullptr && limits.cancel->load(); };
    auto stopWith = [&](Status s) {
        fds.close(kOutRead);
        collect(true);
        out.exitCode = -1;
        out.status = s;
        return out;
    };

    // Read until end of file, the cap, the deadline or the cancel flag.
    char buffer[4096];
    for (;;) {
        if (cancelled())
            return stopWith(Status::Cancelled);
        const int left = msLeft(deadline);
        if (left == 0)
            return stopWith(Status::TimedOut);
        pollfd p{fds.fd[kOutRead], POLLIN, 0};
        const int ready = ::poll(&p, 1, limits.cancel != nullptr && left > 20 ? 20 : left);
        if (ready < 0 && errno != EINTR)
            return stopWith(Status::Signalled);
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fds.fd[kOutRead], buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return stopWith(Status::Signalled);
        }
        if (n == 0)
            break;
        const std::size_t room = limits.outputCap - out.output.size();
        if (static_cast<std::size_t>(n) > room) {
            out.output.append(buffer, room);
            return stopWith(Status::OutputTooLong);
        }
        out.output.append(buffer, static_cast<std::size_t>(n));
    }
    fds.close(kOutRead);

    // Output closed: the keeper reports once the tool has ended, within what
    // is left of the time limit.
    for (;;) {
        if (cancelled())
            return stopWith(Status::Cancelled);
        const int left = msLeft(deadline);
        if (left == 0)
            return stopWith(Status::TimedOut);
        pollfd p{fds.fd[kStatusRead], POLLIN, 0};
        const int ready = ::poll(&p, 1, limits.cancel != nullptr && left > 20 ? 20 : left);
        if (ready < 0 && errno != EINTR)
            return stopWith(Status::Signalled);
        if (ready > 0)
            break;
    }
    out.status = collect(false);
    return out;
}

} // namespace sonvale::command
