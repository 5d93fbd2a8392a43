// sonvale-command-keeper: runs one tool for the command runner and leaves
// nothing of it behind (see CommandKeeper.h for how it is started).
// Single-threaded; every wait is on a descriptor or a bounded sleep.
#include "platform/CommandKeeper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace sonvale::command::keeper;

void closeFrom(unsigned lowest)
{
    if (::syscall(SYS_close_range, lowest, ~0u, 0) == 0)
        return;
    const long max = ::sysconf(_SC_OPEN_MAX);
    const unsigned top = max > 0 && max < 65536 ? static_cast<unsigned>(max) : 65536u;
    for (unsigned fd = lowest; fd < top; ++fd)
        ::close(static_cast<int>(fd));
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

// Kills every process below the keeper: the tool, then, as the subreaper's
// children list shows them, each child (orphans of the tool's helpers land
// there) until none is left. Bounded: a child the list cannot show is given
// up after about two seconds.
void killEverythingBelow(pid_t tool)
{
    if (tool > 0)
        ::kill(tool, SIGKILL);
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

// Hands the runner a pidfd of the tool, made while the tool is this
// keeper's child and not yet reaped, so it is surely the tool's.
void sendToolPidfd(pid_t tool)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, tool, 0));
    if (pidfd >= 0) {
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pidfd, sizeof(int));
        while (::sendmsg(kToolFd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }
    ::close(kToolFd);
}

[[noreturn]] void finish(const Report& report, pid_t tool)
{
    killEverythingBelow(tool);
    writeAll(kReportFd, &report, sizeof report);
    ::_exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] != '/' || ::fcntl(kReportFd, F_GETFD) < 0 || ::fcntl(kControlFd, F_GETFD) < 0) {
        std::fprintf(stderr, "%s: runs a system tool for the Sonvale plug-in, which starts it itself\n",
                     kProgramName);
        return 2;
    }
    // Only the runner's descriptors stay, and the tool gets none of them.
    closeFrom(kToolFd + 1);
    ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kToolFd, F_SETFD, FD_CLOEXEC);

    // Default dispositions whatever the host passed on: an ignored SIGCHLD
    // would have the system reap the tool and lose its exit code. SIGCHLD
    // stays blocked and is read through a signalfd.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &chld, nullptr);
    const int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

    Report report;
    if (sigfd < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        finish(report, 0);

    // The tool stays in the keeper's process group, which the runner made
    // for the two of them: a signal the runner sends that group, should the
    // keeper not stop when told, ends both at once. An empty signal mask;
    // it inherits 0, 1, 2.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t tool = 0;
    const int spawnError = ::posix_spawn(&tool, argv[1], nullptr, &attr, argv + 1, environ);
    ::posix_spawnattr_destroy(&attr);
    if (spawnError != 0) {
        report.value = spawnError;
        finish(report, 0);
    }
    sendToolPidfd(tool);
    // Only the tool (and what it starts) writes the output: its end of file
    // comes when they close it.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    // Wait for the tool's end or the runner's word (a byte or a closed pipe).
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(tool, &status, WNOHANG);
        if (got == tool) {
            if (WIFEXITED(status)) {
                report.kind = kExited;
                report.value = WEXITSTATUS(status);
            } else {
                report.kind = kSignalled;
                report.value = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            finish(report, tool);
        }
        pollfd p[2] = {{kControlFd, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) {
            report = {kSignalled, SIGKILL};
            finish(report, tool);
        }
        if (p[0].revents != 0) {
            report = {kSignalled, SIGKILL};
            finish(report, tool);
        }
        signalfd_siginfo info;
        while (::read(sigfd, &info, sizeof info) > 0) {
        }
    }
}
