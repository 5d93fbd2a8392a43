#include "platform/CommandRunner.h"

#include "platform/CommandKeeper.h"
#include "platform/Log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    int fd[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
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

// Says once per process, for each reason, why commands do not run (`why`:
// "is missing beside the plug-in's module", "cannot be started", ...).
void sayOnce(std::atomic<bool>& said, const std::string& why)
{
    if (!said.exchange(true))
        log::writef(log::Level::error, log::Dest::systemLog,
                    "[Sonvale] command runner: the program %s %s; system tools (nft) cannot run",
                    keeper::kProgramName, why.c_str());
}

std::atomic<bool> saidMissing{false};
std::atomic<bool> saidNotExecutable{false};
std::atomic<bool> saidUnstartable{false};
std::atomic<bool> saidProcessLimit{false};
std::atomic<bool> saidNoReport{false};

// How long a keeper told to stop has to report and exit before it is killed
// with everything in its process group, and how long its reaping may take.
constexpr int kStopGraceMs = 250;

// pidfd_send_signal's PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9), which older
// headers lack.
constexpr unsigned kSignalProcessGroup = 1u << 2;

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

namespace {
// Found when the module loads: a module loaded by a relative name resolves
// against the current folder of that moment, which the host may change later.
[[maybe_unused]] const std::string& keeperAtLoad = keeperPath();
} // namespace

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
        struct stat st {};
        if (!keeperFile.empty() && ::stat(keeperFile.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            sayOnce(saidNotExecutable, "is beside the plug-in's module but is not executable");
        else
            sayOnce(saidMissing, "is missing beside the plug-in's module");
        return out;
    }
    // 0/1 the output, 2/3 the keeper's report, 4/5 the caller's word to the
    // keeper, 6 the keeper's pidfd, 7/8 the socket the keeper sends the
    // tool's pidfd on, 9 that pidfd once taken.
    enum {
        kOutRead, kOutWrite, kStatusRead, kStatusWrite, kControlRead, kControlWrite, kKeeperPidfd,
        kToolSocket, kToolSocketKeeper, kToolPidfd
    };
    Fds fds;
    if (::pipe2(&fds.fd[kOutRead], O_CLOEXEC) != 0 || ::pipe2(&fds.fd[kStatusRead], O_CLOEXEC) != 0
        || ::pipe2(&fds.fd[kControlRead], O_CLOEXEC) != 0
        || ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, &fds.fd[kToolSocket]) != 0)
        return out;
    // The keeper's ends move to 10 and up, so placing them at 1, 3, 4 and 5
    // in the keeper can never overwrite one another.
    for (int i : {kOutWrite, kStatusWrite, kControlRead, kToolSocketKeeper}) {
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
    // host's memory nor runs its atfork handlers. The keeper leads a process
    // group of its own, which its tool shares: a terminal's signals (Ctrl-C,
    // Ctrl-Z, a hangup) go to the host's group only, so the keeper outlives
    // the host and, seeing the control pipe close, ends the tool; and one
    // signal to that group ends the keeper and its tool together, whatever
    // state the keeper is in, or after it died (see killGroup below).
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds.fd[kOutWrite], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds.fd[kStatusWrite], keeper::kReportFd);
    ::posix_spawn_file_actions_adddup2(&actions, fds.fd[kControlRead], keeper::kControlFd);
    ::posix_spawn_file_actions_adddup2(&actions, fds.fd[kToolSocketKeeper], keeper::kToolFd);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, keeper::kToolFd + 1);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs < 0 ? 0 : limits.timeoutMs);
    pid_t keeperPid = -1;
    const int spawnError = ::posix_spawn(&keeperPid, keeperFile.c_str(), &actions, &attr, argv.data(), envp);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    fds.close(kOutWrite);
    fds.close(kStatusWrite);
    fds.close(kControlRead);
    fds.close(kToolSocketKeeper);
    if (spawnError != 0) {
        if (spawnError == EAGAIN)
            sayOnce(saidProcessLimit, "cannot be started: no more processes may be made (RLIMIT_NPROC or the "
                                      "system's limit)");
        else if (spawnError != ENOMEM)
            sayOnce(saidUnstartable, "cannot be started");
        return out;
    }

    // The keeper is waited for on its pidfd, so no wait for it blocks;
    // without one (an old kernel) it is asked for every few milliseconds.
    fds.fd[kKeeperPidfd] = static_cast<int>(::syscall(SYS_pidfd_open, keeperPid, 0));
    const int pidfd = fds.fd[kKeeperPidfd];
    keeper::Report report;
    std::size_t got = 0;
    bool reportEnded = false; // the whole report, or the end of its pipe
    bool exited = false;      // the keeper has ended (its zombie still holds its pid and group id)
    bool gone = false;        // and has been reaped
    int keeperStatus = -1;    // the keeper's wait status; -1 when the system reaped it
    auto checkExited = [&] {
        siginfo_t info{};
        int r;
        while ((r = ::waitid(P_PID, static_cast<id_t>(keeperPid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0
               && errno == EINTR) {
        }
        // ECHILD: reaped by someone else (the system, for a host that ignores
        // SIGCHLD, or the host's own wait for any child).
        if (r < 0)
            exited = gone = true;
        else if (info.si_pid == keeperPid)
            exited = true;
    };
    // The tool's pidfd, once the keeper has sent it (-1 before, or never).
    auto toolPidfd = [&] {
        if (fds.fd[kToolPidfd] >= 0 || fds.fd[kToolSocket] < 0)
            return fds.fd[kToolPidfd];
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fds.fd[kToolSocket], &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0)
            return -1;
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS
            && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fds.fd[kToolPidfd], CMSG_DATA(c), sizeof(int));
        fds.close(kToolSocket); // one message, at most
        return fds.fd[kToolPidfd];
    };
    // Kills whatever is left in the keeper's process group. Through the
    // keeper's pidfd the kernel finds the group by the keeper's own pid
    // entry, which no later process shares even once the number is reused:
    // this holds after someone else reaped the keeper (a host that reaps
    // every child, or has the system do it), while the tool still keeps the
    // group alive. Older kernels take the group's number instead, and only
    // while the keeper, not yet reaped, keeps that number ours.
    // The tool itself is also killed through the pidfd its keeper sent: on
    // those older kernels, once someone else reaped the keeper, that is all
    // of the group still known to be ours.
    auto killGroup = [&] {
        const bool groupKilled
            = pidfd >= 0
              && (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, kSignalProcessGroup) == 0
                  || errno == ESRCH); // or nothing was left in it
        if (!groupKilled && !gone)
            ::kill(-keeperPid, SIGKILL);
        const int tool = toolPidfd();
        if (tool >= 0 && ::syscall(SYS_pidfd_send_signal, tool, SIGKILL, nullptr, 0) == 0) {
            // Not there yet: it has ended by the time run() returns.
            pollfd p{tool, POLLIN, 0};
            while (::poll(&p, 1, kStopGraceMs) < 0 && errno == EINTR) {
            }
        }
    };
    auto killKeeper = [&] {
        if (pidfd >= 0)
            (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        else if (!gone)
            ::kill(keeperPid, SIGKILL);
    };
    // Once the keeper has ended: whatever is left in its group (a tool it
    // did not stop, having died itself) is killed, then the keeper is reaped.
    auto reap = [&] {
        killGroup();
        if (gone)
            return;
        while (::waitpid(keeperPid, &keeperStatus, 0) < 0 && errno == EINTR) {
        }
        gone = true;
    };
    auto cancelled = [&] { return limits.cancel != nullptr && limits.cancel->load(); };
    // Waits until `until` (and, with watchCancel, the cancel flag) for the
    // keeper's report and its exit; true when both came. Never blocks longer.
    auto awaitKeeper = [&](Clock::time_point until, bool watchCancel, bool wantReport) {
        for (;;) {
            if (!exited)
                checkExited();
            if (exited && (reportEnded || !wantReport))
                return true;
            if (watchCancel && cancelled())
                return false;
            int wait = msLeft(until);
            if (wait == 0)
                return false;
            if (watchCancel && limits.cancel != nullptr && wait > 20)
                wait = 20;
            if (pidfd < 0 && wait > 5)
                wait = 5;
            pollfd p[2];
            nfds_t n = 0;
            const bool readReport = wantReport && !reportEnded;
            if (readReport)
                p[n++] = {fds.fd[kStatusRead], POLLIN, 0};
            if (pidfd >= 0 && !exited)
                p[n++] = {pidfd, POLLIN, 0};
            const int ready = ::poll(p, n, wait);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0 && readReport && p[0].revents != 0) {
                const ssize_t r = ::read(fds.fd[kStatusRead], reinterpret_cast<char*>(&report) + got,
                                         sizeof report - got);
                if (r > 0)
                    got += static_cast<std::size_t>(r);
                else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                    reportEnded = true;
                if (got == sizeof report)
                    reportEnded = true;
            }
        }
    };
    // Tells the keeper to stop (it kills everything below it, reports and
    // exits); one that has not done so in a moment is killed with its tool.
    // Either way it is reaped before run() returns, unless the system holds
    // it past all reason (then the host is not held with it).
    auto stopWith = [&](Status s) {
        fds.close(kOutRead);
        fds.close(kControlWrite);
        if (!awaitKeeper(Clock::now() + std::chrono::milliseconds(kStopGraceMs), false, true) && !exited) {
            killGroup();
            killKeeper();
            awaitKeeper(Clock::now() + std::chrono::milliseconds(kStopGraceMs), false, false);
        }
        if (exited)
            reap();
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

    // Output closed: the keeper reports once the tool has ended and exits,
    // within what is left of the time limit.
    if (!awaitKeeper(deadline, true, true))
        return stopWith(cancelled() ? Status::Cancelled : Status::TimedOut);
    reap();
    if (got < sizeof report) {
        // Killed, or not the keeper it should be: it never said how the tool ended.
        std::string why = "ended without a report";
        if (keeperStatus != -1 && WIFEXITED(keeperStatus))
            why += " (exit code " + std::to_string(WEXITSTATUS(keeperStatus)) + ")";
        else if (keeperStatus != -1 && WIFSIGNALED(keeperStatus))
            why += " (signal " + std::to_string(WTERMSIG(keeperStatus)) + ")";
        sayOnce(saidNoReport, why);
        out.status = Status::Signalled;
        return out;
    }
    if (report.kind == keeper::kNotStarted) {
        out.status = Status::NotStarted;
    } else if (report.kind == keeper::kExited) {
        out.exitCode = report.value;
        out.status = Status::Exited;
    } else {
        out.status = Status::Signalled;
    }
    return out;
}

} // namespace sonvale::command
