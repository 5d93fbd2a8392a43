#include "platform/CommandRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace sonvale::command;
using Clock = std::chrono::steady_clock;

namespace {

long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Processes of a group that are not zombies, from /proc.
int liveMembersOf(long pgid)
{
    int live = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after the last ')'.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != "Z")
            ++live;
    }
    return live;
}

} // namespace

TEST(CommandRunner, ArgumentsReachTheProgramAsGivenWithNoShellInBetween)
{
    const auto out = run("/bin/echo", {"a b", "$(id)", "; touch /tmp/x", "*"});
    EXPECT_TRUE(succeeded(out));
    EXPECT_EQ(out.output, "a b $(id) ; touch /tmp/x *\n");
}

TEST(CommandRunner, ExitCodesAndProgramsThatCannotStart)
{
    const auto f = run("/bin/false", {});
    EXPECT_EQ(f.status, Status::Exited);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_FALSE(succeeded(f));
    for (const std::string path : {"echo", "bin/echo", "", "/no/such/tool", "/etc/hostname", "/tmp"})
        EXPECT_EQ(run(path, {"x"}).status, Status::NotStarted) << path;
}

TEST(CommandRunner, TheEnvironmentIsFixed)
{
    ::setenv("SONVALE_RUNNER_LEAK", "1", 1);
    const auto out = run("/usr/bin/env", {});
    ::unsetenv("SONVALE_RUNNER_LEAK");
    EXPECT_EQ(out.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(CommandRunner, AProgramThatNeverExitsIsKilledAtTheTimeLimit)
{
    const auto t0 = Clock::now();
    const auto out = run("/bin/sleep", {"infinity"}, {300, 1024});
    const auto ms = msSince(t0);
    EXPECT_EQ(out.status, Status::TimedOut);
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2000);
}

TEST(CommandRunner, ASilentProgramThatClosesItsOutputButLingersIsKilledToo)
{
    // stdout closed at once, then a long sleep: no end of output to wait for, only the exit.
    const auto t0 = Clock::now();
    const auto out = run("/bin/sh", {"-c", "exec >&-; sleep 30"}, {300, 1024});
    EXPECT_EQ(out.status, Status::TimedOut);
    EXPECT_LT(msSince(t0), 2000);
}

TEST(CommandRunner, HelpersThatKeepTheOutputOpenDieWithTheProgram)
{
    // The program exits at once but a helper it started holds the pipe: the
    // helper is killed when the program ends, so the output ends there too.
    const auto out = run("/bin/sh", {"-c", "echo $$; sleep 30 & echo started"}, {5000, 1024});
    EXPECT_EQ(out.status, Status::Exited);
    EXPECT_EQ(out.exitCode, 0);
    // Nothing of the shell's process group still runs (its pid was the group id).
    const auto pgid = std::stol(out.output.substr(0, out.output.find('\n')));
    EXPECT_EQ(liveMembersOf(pgid), 0);
}

// A helper that left the program's session (setsid) escaped the old group
// kill and outlived every check. Each way a run ends must end it too.
TEST(CommandRunner, NothingTheProgramStartedOutlivesTheRun)
{
    struct Case {
        const char* name;
        const char* tail;   // what the program does once its helper runs
        int timeoutMs;
        bool cancelLater;
        Status expected;
    };
    const Case cases[] = {
        {"program exits", "", 10000, false, Status::Exited},
        {"time limit", "; exec sleep 30", 1500, false, Status::TimedOut},
        {"cancelled", "; exec sleep 30", 10000, true, Status::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/sonvale-runner-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const std::string pidFile = std::string(dir) + "/pid";
        // The helper starts a session of its own, writes its pid and sleeps;
        // the program waits until the pid is written, prints it, then goes on.
        const std::string script = "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 30' >/dev/null 2>&1 & "
                                   "while [ ! -s " + pidFile + " ]; do sleep 0.01; done; cat " + pidFile
                                   + c.tail;
        std::atomic<bool> cancel{false};
        std::thread raiser;
        if (c.cancelLater)
            raiser = std::thread([&] {
                while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                cancel = true;
            });
        Limits limits;
        limits.timeoutMs = c.timeoutMs;
        limits.cancel = &cancel;
        const auto out = run("/bin/sh", {"-c", script}, limits);
        if (raiser.joinable())
            raiser.join();
        EXPECT_EQ(out.status, c.expected);
        std::ifstream in(pidFile);
        long helper = 0;
        ASSERT_TRUE(in >> helper);
        EXPECT_GT(helper, 1);
        // Killed and reaped before run() returned: not even a zombie is left.
        EXPECT_EQ(::kill(static_cast<pid_t>(helper), 0), -1);
        EXPECT_EQ(errno, ESRCH);
        std::filesystem::remove_all(dir);
    }
}

TEST(CommandRunner, ARaisedCancelFlagStopsTheProgram)
{
    std::atomic<bool> cancel{true};
    Limits limits;
    limits.timeoutMs = 60000;
    limits.cancel = &cancel;
    const auto out = run("/bin/sleep", {"infinity"}, limits);
    EXPECT_EQ(out.status, Status::Cancelled);
    EXPECT_FALSE(succeeded(out));
}

TEST(CommandRunner, OutputBeyondTheCapEndsTheProgramAndKeepsExactlyTheCap)
{
    const auto t0 = Clock::now();
    const auto out = run("/usr/bin/yes", {}, {5000, 10000});
    EXPECT_EQ(out.status, Status::OutputTooLong);
    EXPECT_EQ(out.output.size(), 10000u);
    EXPECT_EQ(out.output.substr(0, 4), "y\ny\n");
    EXPECT_LT(msSince(t0), 4000);

    // Exactly at the cap is fine.
    const auto exact = run("/usr/bin/printf", {"12345"}, {2000, 5});
    EXPECT_TRUE(succeeded(exact));
    EXPECT_EQ(exact.output, "12345");
}

TEST(CommandRunner, StandardInputIsEmptyAndErrorsAreDropped)
{
    const auto out = run("/bin/cat", {}, {2000, 1024});
    EXPECT_TRUE(succeeded(out));
    EXPECT_EQ(out.output, "");
    const auto err = run("/bin/ls", {"/no/such/dir"}, {2000, 1024});
    EXPECT_EQ(err.status, Status::Exited);
    EXPECT_NE(err.exitCode, 0);
    EXPECT_EQ(err.output, "");
}

// The host's descriptors (its sockets, its files) stayed open in every tool.
TEST(CommandRunner, NoDescriptorOfTheHostReachesTheProgram)
{
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 100), 100); // a copy without close-on-exec, as hosts leave them
    ::close(fd);
    const auto out = run("/usr/bin/readlink", {"/proc/self/fd/100"});
    ::close(100);
    EXPECT_EQ(out.status, Status::Exited);
    EXPECT_NE(out.exitCode, 0) << out.output;
    EXPECT_EQ(out.output, "");
}

// A host that ignores SIGCHLD has its children reaped by the system: every
// tool used to count as failed. The keeper resets the disposition, so the
// tool's own exit status still arrives.
TEST(CommandRunner, AHostIgnoringChildSignalsKeepsTheCompleteOutputAndExitCode)
{
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
    const auto echoed = run("/bin/echo", {"listing"});
    const auto endless = run("/bin/sleep", {"infinity"}, {300, 1024});
    ::sigaction(SIGCHLD, &before, nullptr);

    EXPECT_EQ(echoed.status, Status::Exited);
    EXPECT_EQ(echoed.output, "listing\n");
    EXPECT_TRUE(succeeded(echoed));
    EXPECT_EQ(endless.status, Status::TimedOut);
    EXPECT_FALSE(succeeded(endless));

    // With the default disposition the exit code still decides.
    EXPECT_TRUE(succeeded(run("/bin/true", {})));
    EXPECT_FALSE(succeeded(run("/bin/false", {})));
}
