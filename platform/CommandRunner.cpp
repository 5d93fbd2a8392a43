#include "platform/CommandRunner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sonvale::command {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Kills the child's whole group (a tool may fork helpers that keep the pipe) and reaps the child.
void killAndReap(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Actions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool haveActions = false;
    bool haveAttr = false;
    ~Actions()
    {
        if (haveActions)
            posix_spawn_file_actions_destroy(&actions);
        if (haveAttr)
            posix_spawnattr_destroy(&attr);
    }
};

} // namespace

bool succeeded(const Outcome& outcome)
{
    return outcome.status == Status::Exited && outcome.exitCode == 0;
}

bool completed(const Outcome& outcome)
{
    return succeeded(outcome) || outcome.status == Status::Finished;
}

Outcome run(const std::string& path, const std::vector<std::string>& args, const Limits& limits)
{
    Outcome out;
    if (path.empty() || path.front() != '/')
        return out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return out;

    Actions sp;
    sp.haveActions = posix_spawn_file_actions_init(&sp.actions) == 0;
    sp.haveAttr = posix_spawnattr_init(&sp.attr) == 0;
    bool ready = sp.haveActions && sp.haveAttr
                 && posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0) == 0
                 && posix_spawn_file_actions_adddup2(&sp.actions, fds[1], 1) == 0
                 && posix_spawn_file_actions_addopen(&sp.actions, 2, "/dev/null", O_WRONLY, 0) == 0
                 // No descriptor of the host (sockets, files) reaches the tool.
                 && posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3) == 0;
    // Its own process group, so a time-out kills what it started too; default
    // signal handling and an empty mask, whatever the host process set.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ready = ready && posix_spawnattr_setpgroup(&sp.attr, 0) == 0 && posix_spawnattr_setsigmask(&sp.attr, &none) == 0
            && posix_spawnattr_setsigdefault(&sp.attr, &all) == 0
            && posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK
                                                      | POSIX_SPAWN_SETSIGDEF) == 0;
    if (!ready) {
        ::close(fds[0]);
        ::close(fds[1]);
        return out;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Tools print their plain, untranslated output; nothing of the host's environment leaks in.
    char pathVar[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char langVar[] = "LC_ALL=C";
    char* envp[] = {pathVar, langVar, nullptr};

    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs < 0 ? 0 : limits.timeoutMs);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &sp.actions, &sp.attr, argv.data(), envp);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return out;
    }

    // Read until end of file, the cap or the deadline.
    char buffer[4096];
    bool eof = false;
    while (!eof) {
        const int wait = msLeft(deadline);
        if (wait == 0) {
            ::close(fds[0]);
            killAndReap(pid);
            out.status = Status::TimedOut;
            return out;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        const std::size_t room = limits.outputCap - out.output.size();
        if (static_cast<std::size_t>(n) > room) {
            out.output.append(buffer, room);
            ::close(fds[0]);
            killAndReap(pid);
            out.status = Status::OutputTooLong;
            return out;
        }
        out.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);

    // Output closed: wait for the exit within what is left of the time limit.
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            if (WIFEXITED(status)) {
                out.status = Status::Exited;
                out.exitCode = WEXITSTATUS(status);
            } else {
                out.status = Status::Signalled;
            }
            return out;
        }
        if (got < 0 && errno == ECHILD) {
            // The host ignores SIGCHLD, so the system reaped the child: its
            // output ended, only the exit status is lost.
            out.status = Status::Finished;
            return out;
        }
        if (got < 0 && errno != EINTR) {
            out.status = Status::Signalled;
            return out;
        }
        if (msLeft(deadline) == 0) {
            killAndReap(pid);
            out.status = Status::TimedOut;
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace sonvale::command
