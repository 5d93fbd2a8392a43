#include "platform/CommandRunner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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

// What the keeper tells the caller about the tool, as two ints.
enum Report : int { kExited = 1, kSignalled = 2, kExecFailed = 3 };

// ---- the keeper: runs in a forked copy of the host, so only
// async-signal-safe calls, no allocation, no locks ----

// Closes every descriptor from 3 up except those in `keep` (at most 3, any order).
void closeAllBut(int a, int b = -1, int c = -1)
{
    // close_range where the kernel has it, else one by one.
    auto range = [](unsigned lo, unsigned hi) {
        if (lo > hi)
            return;
        if (::syscall(SYS_close_range, lo, hi, 0) == 0)
            return;
        const long max = ::sysconf(_SC_OPEN_MAX);
        const unsigned top = max > 0 && max < 65536 ? static_cast<unsigned>(max) : 65536u;
        for (unsigned fd = lo; fd <= hi && fd < top; ++fd)
            ::close(static_cast<int>(fd));
    };
    int keep[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) // sort the three
        for (int j = i + 1; j < 3; ++j)
            if (keep[j] < keep[i]) {
                const int t = keep[i];
                keep[i] = keep[j];
                keep[j] = t;
            }
    unsigned from = 3;
    for (int k : keep) {
        if (k < static_cast<int>(from))
            continue;
        range(from, static_cast<unsigned>(k) - 1);
        from = static_cast<unsigned>(k) + 1;
    }
    range(from, ~0u);
}

void writeAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void sleepMs(long ms)
{
    timespec t{0, ms * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Kills every process below the keeper: the tool's group, then, as the
// subreaper's children list shows them, each child (orphans of the tool's
// helpers land there) until none is left. Bounded: a child the list cannot
// show is given up after about two seconds.
void killEverythingBelow(pid_t toolGroup)
{
    if (toolGroup > 0)
        ::kill(-toolGroup, SIGKILL);
    for (int round = 0; round < 1000; ++round) {
        const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
            }
            ::close(fd);
            long pid = 0;
            for (ssize_t i = 0; i <= n; ++i) {
                const char c = i < n ? buf[i] : ' ';
                if (c >= '0' && c <= '9') {
                    pid = pid * 10 + (c - '0');
                } else {
                    if (pid > 0) {
                        ::kill(static_cast<pid_t>(-pid), SIGKILL); // its group, when it leads one
                        ::kill(static_cast<pid_t>(pid), SIGKILL);
                    }
                    pid = 0;
                }
            }
        }
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (got < 0 && errno == ECHILD)
            return;
        sleepMs(2);
    }
}

[[noreturn]] void keeper(const char* path, char* const* argv, char* const* envp, int outWrite, int statusWrite,
                         int controlRead)
{
    // Default dispositions and an empty mask, whatever the host set; SIGCHLD
    // stays blocked and is read through a signalfd.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
    // Only the three pipe ends of its own stay open: the caller's closing of
    // the control pipe must reach it, and nothing of the host is held.
    closeAllBut(outWrite, statusWrite, controlRead);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &chld, nullptr);
    const int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

    int report[2] = {kExecFailed, 0};
    auto finish = [&](pid_t toolGroup) {
        killEverythingBelow(toolGroup);
        writeAll(statusWrite, report, sizeof report);
        ::_exit(0);
    };
    if (sigfd < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        finish(0);

    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0)
        finish(0);
    // _Fork: no atfork handlers of the host's libraries run in this copy.
    const pid_t tool = ::_Fork();
    if (tool < 0)
        finish(0);
    if (tool == 0) {
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open("/dev/null", O_WRONLY);
        if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(outWrite, 1) < 0 || ::dup2(err, 2) < 0) {
            const int e = errno;
            writeAll(execPipe[1], &e, sizeof e);
            ::_exit(127);
        }
        // No descriptor of the host (sockets, files) reaches the tool.
        closeAllBut(execPipe[1]);
        ::execve(path, argv, envp);
        const int e = errno;
        writeAll(execPipe[1], &e, sizeof e);
        ::_exit(127);
    }
    ::setpgid(tool, tool); // also here, so the group exists whichever runs first
    ::close(execPipe[1]);
    ::close(outWrite); // only the tool writes the output
    int execErrno = 0;
    ssize_t n;
    while ((n = ::read(execPipe[0], &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
    }
    ::close(execPipe[0]);
    if (n > 0)
        finish(tool);

    // Wait for the tool's end or the caller's word (a byte or a closed pipe).
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(tool, &status, WNOHANG);
        if (got == tool) {
            if (WIFEXITED(status)) {
                report[0] = kExited;
                report[1] = WEXITSTATUS(status);
            } else {
                report[0] = kSignalled;
                report[1] = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            finish(tool);
        }
        pollfd p[2] = {{controlRead, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            finish(tool);
        if (p[0].revents != 0) {
            report[0] = kSignalled;
            report[1] = SIGKILL;
            finish(tool);
        }
        signalfd_siginfo info;
        while (::read(sigfd, &info, sizeof info) > 0) {
        }
    }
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
    // 0/1 the output, 2/3 the keeper's report, 4/5 the caller's word to the keeper.
    enum { kOutRead, kOutWrite, kStatusRead, kStatusWrite, kControlRead, kControlWrite };
    Fds fds;
    if (::pipe2(&fds.fd[kOutRead], O_CLOEXEC) != 0 || ::pipe2(&fds.fd[kStatusRead], O_CLOEXEC) != 0
        || ::pipe2(&fds.fd[kControlRead], O_CLOEXEC) != 0)
        return out;

    // Everything the keeper needs is made before the fork: it may not allocate.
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
    // No host signal handler may run in the keeper before it resets them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t keeperPid = ::fork();
    if (keeperPid == 0)
        keeper(path.c_str(), argv.data(), envp, fds.fd[kOutWrite], fds.fd[kStatusWrite], fds.fd[kControlRead]);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    fds.close(kOutWrite);
    fds.close(kStatusWrite);
    fds.close(kControlRead);
    if (keeperPid < 0)
        return out;

    // Ends the keeper's wait (it then kills everything below it) and collects
    // its report and its exit; the keeper's kill round is bounded.
    auto collect = [&](bool stop) {
        if (stop)
            fds.close(kControlWrite);
        int report[2] = {0, 0};
        std::size_t got = 0;
        while (got < sizeof report) {
            const ssize_t n = ::read(fds.fd[kStatusRead], reinterpret_cast<char*>(report) + got, sizeof report - got);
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
        if (report[0] == kExecFailed)
            return Status::NotStarted;
        if (report[0] == kExited) {
            out.exitCode = report[1];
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
