#include "platform/CommandRunner.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

namespace {

std::atomic<int> forksSeen{0};

// What the tool's parent is (its program, then its resident KiB), asked
// with `heapMiB` of the host's memory touched.
std::string parentOfTheTool(std::size_t heapMiB)
{
    std::vector<char> heap(heapMiB << 20);
    for (std::size_t i = 0; i < heap.size(); i += 4096)
        heap[i] = 1;
    asm volatile("" : : "r"(heap.data()) : "memory"); // the heap stays, touched
    const auto out = run("/bin/sh", {"-c", "readlink /proc/$PPID/exe; sed -n 's/^VmRSS:[^0-9]*\\([0-9]*\\).*/\\1/p' "
                                           "/proc/$PPID/status"});
    EXPECT_TRUE(succeeded(out)) << out.output;
    return out.output;
}

} // namespace

// Every run forked the host: its page tables copied (446 ms with 2 GiB
// touched), its atfork handlers run, the malloc locks held across the copy.
// The keeper is now a program of its own, started without copying the host.
TEST(CommandRunner, TheHostIsNeverCopied)
{
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork([] { ++forksSeen; }, nullptr, nullptr); });
    forksSeen = 0;
    EXPECT_TRUE(succeeded(run("/bin/true", {})));
    EXPECT_TRUE(succeeded(run("/bin/sh", {"-c", "/bin/true"})));
    EXPECT_EQ(forksSeen.load(), 0) << "the host's atfork handlers ran";

    // The tool's parent is the keeper program, whose memory is its own and
    // small, whatever the host holds.
    constexpr std::size_t kHeapMiB = 384;
    const auto parent = parentOfTheTool(kHeapMiB);
    std::istringstream lines(parent);
    std::string exe, rssKiB;
    std::getline(lines, exe);
    std::getline(lines, rssKiB);
    EXPECT_EQ(exe, std::filesystem::canonical(keeperPath()).string()) << parent;
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "sonvale-command-keeper");
    ASSERT_FALSE(rssKiB.empty()) << parent;
    EXPECT_LT(std::stoul(rssKiB), kHeapMiB * 1024 / 4) << "the keeper holds the host's memory";
}

// The keeper refuses to run when started by anything but the runner (no
// report and control descriptors), instead of writing to whatever is open.
TEST(CommandRunner, TheKeeperStartedByHandSaysWhatItIsForAndRunsNothing)
{
    ASSERT_FALSE(keeperPath().empty());
    char dir[] = "/tmp/sonvale-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const auto touched = std::string(dir) + "/ran";
    const auto out = run("/bin/sh", {"-c", "\"$0\" /usr/bin/touch \"$1\" 2>&1; echo \"exit $?\"", keeperPath(), touched});
    EXPECT_NE(out.output.find("sonvale-command-keeper: runs a system tool for the Sonvale plug-in"), std::string::npos)
        << out.output;
    EXPECT_NE(out.output.find("exit 2\n"), std::string::npos) << out.output;
    EXPECT_FALSE(std::filesystem::exists(touched));
    std::filesystem::remove_all(dir);
}

// A program without a usable keeper beside it: a copy of this test program
// in a folder of its own runs the case below, which expects this environment.
TEST(CommandRunner, WithoutAUsableKeeperNothingRunsAndTheLogSaysWhy)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        const char* keeper; // what lies beside the program: "" nothing, "plain" a non-executable copy, "text" a script without #!
        const char* said;
    };
    const Case cases[] = {
        {"no keeper", "", "the program sonvale-command-keeper is missing beside the plug-in's module"},
        {"not executable", "plain", "the program sonvale-command-keeper is missing beside the plug-in's module"},
        {"not a program", "text", "the program sonvale-command-keeper cannot be started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/sonvale-runner-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const fs::path folder(dir);
        fs::copy_file("/proc/self/exe", folder / "runner_test");
        const auto keeper = folder / "sonvale-command-keeper";
        if (std::string(c.keeper) == "plain") {
            fs::copy_file(keeperPath(), keeper);
            fs::permissions(keeper, fs::perms::owner_read | fs::perms::owner_write);
        } else if (std::string(c.keeper) == "text") {
            std::ofstream(keeper) << "echo this is no program\n";
            fs::permissions(keeper, fs::perms::owner_all);
        }
        const auto expected = std::string("SONVALE_EXPECT_LOG=") + c.said;
        const auto filter = std::string("--gtest_filter=CommandRunnerAlone.DISABLED_NothingRuns");
        const auto copy = (folder / "runner_test").string();
        // The copy's own result, from a program not started by the runner under test.
        pid_t pid = -1;
        std::vector<char*> argv = {const_cast<char*>(copy.c_str()), const_cast<char*>(filter.c_str()),
                                   const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
        std::vector<char*> envp = {const_cast<char*>(expected.c_str()), nullptr};
        ASSERT_EQ(::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy's case failed: see its output above";
        fs::remove_all(folder);
    }
}

TEST(CommandRunnerAlone, DISABLED_NothingRuns)
{
    const char* said = std::getenv("SONVALE_EXPECT_LOG");
    ASSERT_NE(said, nullptr) << "run by WithoutAUsableKeeperNothingRunsAndTheLogSaysWhy only";
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork([] { ++forksSeen; }, nullptr, nullptr); });
    sonvale::log::Capture log;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(keeperPath(), (folder / "sonvale-command-keeper").string());
    char marker[] = "/tmp/sonvale-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(marker), nullptr);
    const auto touched = std::string(marker) + "/ran";
    for (int i = 0; i < 2; ++i) {
        const auto out = run("/usr/bin/touch", {touched});
        EXPECT_EQ(out.status, Status::NotStarted);
    }
    EXPECT_FALSE(std::filesystem::exists(touched)) << "the tool ran without its keeper";
    EXPECT_EQ(forksSeen.load(), 0) << "the host was forked instead";
    // One line says why, however often it is tried.
    EXPECT_EQ(log.count(said), 1);
    EXPECT_EQ(log.count("system tools (nft) cannot run"), 1);
    std::filesystem::remove_all(marker);
}
