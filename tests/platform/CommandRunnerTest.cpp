#include "platform/CommandRunner.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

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

// A process that still runs: there and not a zombie (one whose keeper died
// is reaped by whatever adopted it, or lies there as a zombie).
bool running(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    rest >> state;
    return state != "Z" && state != "X";
}

// Waits a few seconds for every pid to stop running; kills the ones left.
bool allEnd(const std::vector<long>& pids)
{
    const auto t0 = Clock::now();
    for (;;) {
        bool any = false;
        for (long pid : pids)
            any = any || running(pid);
        if (!any)
            return true;
        if (msSince(t0) > 3000) {
            for (long pid : pids)
                if (pid > 1 && running(pid))
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    const auto out = run("/bin/sh", {"-c", "cut -d' ' -f5 /proc/$$/stat; sleep 30 & echo started"}, {5000, 1024});
    EXPECT_EQ(out.status, Status::Exited);
    EXPECT_EQ(out.exitCode, 0);
    // Nothing of the shell's process group still runs.
    const auto pgid = std::stol(out.output.substr(0, out.output.find('\n')));
    EXPECT_GT(pgid, 1);
    EXPECT_NE(pgid, ::getpgrp()) << "the tool shares the host's process group";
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

// A keeper that never reports held run() past its limit and its cancel flag
// for ever. Here the tool stops its own keeper (SIGSTOP) once it has started
// a helper: the keeper and everything below it are killed and reaped anyway,
// soon after the limit or the flag. A keeper killed outright (SIGKILL) leaves
// its tool to the runner, which ends it with the keeper's group.
TEST(CommandRunner, AStoppedOrKilledKeeperTakesItsToolWithIt)
{
    struct Case {
        const char* name;
        const char* signal; // what the tool sends its keeper
        int timeoutMs;
        bool cancelLater;
        Status expected;
    };
    const Case cases[] = {
        {"stopped, time limit", "STOP", 300, false, Status::TimedOut},
        {"stopped, cancelled", "STOP", 60000, true, Status::Cancelled},
        {"killed, time limit", "KILL", 300, false, Status::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cancel{false};
        std::thread raiser;
        if (c.cancelLater)
            raiser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cancel = true;
            });
        Limits limits;
        limits.timeoutMs = c.timeoutMs;
        limits.cancel = &cancel;
        const auto t0 = Clock::now();
        const auto out = run("/bin/sh", {"-c", std::string("sleep 30 & echo $$ $!; kill -") + c.signal + " $PPID; wait"},
                             limits);
        const auto ms = msSince(t0);
        if (raiser.joinable())
            raiser.join();
        EXPECT_EQ(out.status, c.expected);
        EXPECT_LT(ms, 5000) << "the keeper held the run";
        std::istringstream pids(out.output);
        long tool = 0, helper = 0;
        ASSERT_TRUE(pids >> tool >> helper) << out.output;
        EXPECT_TRUE(allEnd({tool, helper})) << "the tool outlived its keeper";
    }
}

namespace {

// How a host takes its children's exits for itself: the system reaps them
// (SIGCHLD ignored, or SA_NOCLDWAIT), or a thread of its own waits for any.
enum class Reaping { ignored, noChildWait, waitsForAny };

// Sets the host's way of reaping for the scope; `reaped` collects what its
// thread reaped.
class ReapingHost {
public:
    explicit ReapingHost(Reaping how)
    {
        struct sigaction act {};
        act.sa_handler = how == Reaping::ignored ? SIG_IGN : SIG_DFL;
        act.sa_flags = how == Reaping::noChildWait ? SA_NOCLDWAIT : 0;
        ::sigaction(SIGCHLD, &act, &before);
        if (how == Reaping::waitsForAny)
            reaper = std::thread([this] {
                while (!stop.load()) {
                    int status = 0;
                    const pid_t pid = ::waitpid(-1, &status, 0);
                    if (pid > 0) {
                        std::lock_guard lock(mutex);
                        reaped.push_back(pid);
                    } else {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
    }
    ~ReapingHost()
    {
        stop = true; // the thread sees it once no child of this test is left
        if (reaper.joinable())
            reaper.join();
        ::sigaction(SIGCHLD, &before, nullptr);
    }
    bool reapedPid(long pid)
    {
        std::lock_guard lock(mutex);
        return std::find(reaped.begin(), reaped.end(), pid) != reaped.end();
    }

private:
    struct sigaction before {};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<pid_t> reaped;
    std::thread reaper;
};

// The tool's pid and its helper's, once it has written them to `pidFile`.
bool readPids(const std::string& pidFile, long& tool, long& helper)
{
    const auto t0 = Clock::now();
    while (msSince(t0) < 10000) {
        std::ifstream in(pidFile);
        if (in >> tool >> helper)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

long parentOf(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// Runs a tool (with a helper of its own in its group, when asked) under a
// host that reaps as `how` says, and kills its keeper 300 ms into the run,
// which ends at its 1 s limit. Everything of the tool must be gone.
void runWithTheKeeperKilled(Reaping how, bool withHelper)
{
    char dir[] = "/tmp/sonvale-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/pids";
    long tool = 0, helper = 0, keeper = 0;
    Outcome out;
    {
        ReapingHost host(how);
        const auto t0 = Clock::now();
        std::thread killer([&] {
            if (!readPids(pidFile, tool, helper))
                return;
            keeper = parentOf(tool);
            std::error_code error;
            const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(keeper) + "/exe", error);
            if (exe != std::filesystem::canonical(keeperPath()))
                return;
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(300));
            ::kill(static_cast<pid_t>(keeper), SIGKILL);
        });
        const std::string start = withHelper ? "sleep 31 & echo $$ $!" : "echo $$ $$";
        out = run("/bin/sh",
                  {"-c", start + " > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile + "; exec sleep 31"},
                  {1000, 1024});
        killer.join();
        if (how == Reaping::waitsForAny) {
            EXPECT_TRUE(host.reapedPid(keeper)) << "the host's thread did not reap the keeper";
        }
    }
    ASSERT_GT(tool, 1) << "the tool never ran";
    ASSERT_GT(keeper, 1) << "the tool's parent was not the keeper";
    EXPECT_EQ(out.status, Status::TimedOut);
    EXPECT_EQ(::kill(static_cast<pid_t>(keeper), 0), -1) << "the keeper was not killed";
    EXPECT_TRUE(allEnd({tool, helper})) << "the tool outlived its keeper";
    std::filesystem::remove_all(dir);
}

constexpr struct {
    const char* name;
    Reaping how;
} kReapingHosts[] = {
    {"SIGCHLD ignored", Reaping::ignored},
    {"SA_NOCLDWAIT", Reaping::noChildWait},
    {"a thread waits for any child", Reaping::waitsForAny},
};

} // namespace

// A host that reaps its children itself (or has the system do it) took the
// keeper's zombie away when something outside killed the keeper: the runner
// found it gone, killed nothing, and the tool ran on under init for its 31 s.
TEST(CommandRunner, AKeeperKilledFromOutsideUnderAReapingHostTakesItsToolWithIt)
{
    for (const auto& c : kReapingHosts) {
        SCOPED_TRACE(c.name);
        runWithTheKeeperKilled(c.how, true);
    }
}

namespace {

// Kills a process group and reaps its leader, whatever the test's outcome.
struct HostGroup {
    pid_t pid = -1;
    ~HostGroup()
    {
        if (pid <= 0)
            return;
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

} // namespace

// The keeper shared the host's process group: a Ctrl-C at the terminal that
// started the host killed the keeper too, and the tool ran on under init.
// A host in a process group of its own gets SIGINT sent to that group, as
// the terminal does, while a tool runs.
TEST(CommandRunner, ATerminalsInterruptToTheHostLeavesNoToolRunning)
{
    char dir[] = "/tmp/sonvale-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/tool";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=CommandRunnerAlone.DISABLED_AHostRunsATool";
    const std::string env = "SONVALE_TOOL_PID_FILE=" + pidFile;
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                               const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    std::vector<char*> envp = {const_cast<char*>(env.c_str()), nullptr};
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::posix_spawnattr_setsigdefault(&attr, &interrupt);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    HostGroup host;
    const int spawned = ::posix_spawn(&host.pid, self.c_str(), nullptr, &attr, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);

    long tool = 0;
    const auto t0 = Clock::now();
    while (tool == 0 && msSince(t0) < 10000) {
        std::ifstream in(pidFile);
        if (!(in >> tool))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(tool, 1) << "the host never ran its tool";
    ASSERT_EQ(::kill(-host.pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(host.pid, &status, 0), host.pid);
    host.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_TRUE(allEnd({tool})) << "the tool outlived the interrupted host";
    std::filesystem::remove_all(dir);
}

TEST(CommandRunnerAlone, DISABLED_AHostRunsATool)
{
    const char* pidFile = std::getenv("SONVALE_TOOL_PID_FILE");
    ASSERT_NE(pidFile, nullptr) << "run by ATerminalsInterruptToTheHostLeavesNoToolRunning only";
    (void)run("/bin/sh", {"-c", std::string("echo $$ > ") + pidFile + ".new; mv " + pidFile + ".new " + pidFile
                                    + "; exec sleep 30"},
              {20000, 1024});
    ADD_FAILURE() << "the run ended before the interrupt came";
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

// A host that loads the plug-in by a relative name and then changes its
// folder: the keeper was looked for at the first run, where that name led
// nowhere any more, and every command counted as without a keeper.
TEST(CommandRunner, AModuleLoadedByARelativeNameFindsItsKeeperAfterTheFolderChanges)
{
    const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    char before[PATH_MAX];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(folder.parent_path().c_str()), 0);
    const auto relative = folder.filename() / SONVALE_RUNNER_MODULE;
    void* module = ::dlopen(relative.c_str(), RTLD_NOW | RTLD_LOCAL);
    const bool moved = ::chdir("/") == 0;
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto* keeper = reinterpret_cast<const char* (*)()>(::dlsym(module, "sonvaleRunnerModuleKeeper"));
    auto* runsTrue = reinterpret_cast<bool (*)()>(::dlsym(module, "sonvaleRunnerModuleRunsTrue"));
    ASSERT_TRUE(moved && keeper != nullptr && runsTrue != nullptr);
    EXPECT_EQ(std::string(keeper()), (folder / "sonvale-command-keeper").string());
    EXPECT_TRUE(runsTrue());
    ::dlclose(module);
    EXPECT_EQ(::chdir(before), 0);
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

namespace {

namespace fs = std::filesystem;

// Runs `testCase` (a disabled case below) in a copy of this test program in
// `folder`, beside whatever keeper the caller put there, with `env` as its
// whole environment; as the user nobody when asked and this is root. True
// when the copy's case passed (its failures are in its output above).
bool passesInACopy(const fs::path& folder, const std::string& testCase, const std::vector<std::string>& env,
                   bool asNobody = false)
{
    const auto copy = (folder / "runner_test").string();
    fs::copy_file("/proc/self/exe", copy);
    const std::string filter = "--gtest_filter=CommandRunnerAlone.DISABLED_" + testCase;
    std::vector<std::string> args;
    if (asNobody && ::geteuid() == 0) {
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                    | fs::perms::others_read | fs::perms::others_exec);
        args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    args.insert(args.end(), {copy, filter, "--gtest_also_run_disabled_tests"});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Started by this program, not by the runner under test.
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A script in place of the keeper.
void putKeeperScript(const fs::path& folder, const std::string& text)
{
    const auto keeper = folder / "sonvale-command-keeper";
    std::ofstream(keeper) << text;
    fs::permissions(keeper, fs::perms::owner_all);
}

} // namespace

// A program without a usable keeper beside it: a copy of this test program
// in a folder of its own runs the case below, which expects this environment.
TEST(CommandRunner, WithoutAUsableKeeperNothingRunsAndTheLogSaysWhy)
{
    struct Case {
        const char* name;
        const char* keeper; // what lies beside the program: "" nothing, "plain" a non-executable copy,
                            // "text" a script without #!, "quits" a script that exits at once, "real" a copy
        const char* said;
        const char* status;     // what each run ends as: "" NotStarted
        bool noProcessesLeft;   // RLIMIT_NPROC at 0 (as nobody: root is not held by it)
    };
    const Case cases[] = {
        {"no keeper", "", "the program sonvale-command-keeper is missing beside the plug-in's module", "", false},
        {"not executable", "plain",
         "the program sonvale-command-keeper is beside the plug-in's module but is not executable", "", false},
        {"not a program", "text", "the program sonvale-command-keeper cannot be started", "", false},
        {"exits at once", "quits", "the program sonvale-command-keeper ended without a report (exit code 3)",
         "signalled", false},
        {"process limit", "real",
         "the program sonvale-command-keeper cannot be started: no more processes may be made (RLIMIT_NPROC",
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/sonvale-runner-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const fs::path folder(dir);
        const auto keeper = folder / "sonvale-command-keeper";
        const std::string kind = c.keeper;
        if (kind == "plain") {
            fs::copy_file(keeperPath(), keeper);
            fs::permissions(keeper, fs::perms::owner_read | fs::perms::owner_write);
        } else if (kind == "text") {
            std::ofstream(keeper) << "echo this is no program\n";
            fs::permissions(keeper, fs::perms::owner_all);
        } else if (kind == "quits") {
            putKeeperScript(folder, "#!/bin/sh\nexit 3\n");
        } else if (kind == "real") {
            fs::copy_file(keeperPath(), keeper);
        }
        std::vector<std::string> env = {std::string("SONVALE_EXPECT_LOG=") + c.said,
                                        std::string("SONVALE_EXPECT_STATUS=") + c.status};
        if (c.noProcessesLeft)
            env.push_back("SONVALE_NO_PROCESSES_LEFT=1");
        EXPECT_TRUE(passesInACopy(folder, "NothingRuns", env, c.noProcessesLeft))
            << "the copy's case failed: see its output above";
        fs::remove_all(folder);
    }
}

TEST(CommandRunnerAlone, DISABLED_NothingRuns)
{
    const char* said = std::getenv("SONVALE_EXPECT_LOG");
    ASSERT_NE(said, nullptr) << "run by WithoutAUsableKeeperNothingRunsAndTheLogSaysWhy only";
    const char* status = std::getenv("SONVALE_EXPECT_STATUS");
    const Status expected = status != nullptr && std::string(status) == "signalled" ? Status::Signalled
                                                                                    : Status::NotStarted;
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork([] { ++forksSeen; }, nullptr, nullptr); });
    sonvale::log::Capture log;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(keeperPath(), (folder / "sonvale-command-keeper").string());
    char marker[] = "/tmp/sonvale-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(marker), nullptr);
    const auto touched = std::string(marker) + "/ran";
    // No process may be made while the runs try (the soft limit only, so
    // that the program's own exit, a sanitizer's included, may make one).
    const bool noProcesses = std::getenv("SONVALE_NO_PROCESSES_LEFT") != nullptr;
    rlimit before{};
    if (noProcesses) {
        ASSERT_NE(::geteuid(), 0u) << "root is not held by RLIMIT_NPROC";
        ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &before), 0);
        const rlimit none{0, before.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
    }
    for (int i = 0; i < 2; ++i) {
        const auto out = run("/usr/bin/touch", {touched});
        EXPECT_EQ(out.status, expected);
    }
    if (noProcesses)
        ::setrlimit(RLIMIT_NPROC, &before);
    EXPECT_FALSE(std::filesystem::exists(touched)) << "the tool ran without its keeper";
    EXPECT_EQ(forksSeen.load(), 0) << "the host was forked instead";
    // One line says why, however often it is tried.
    EXPECT_EQ(log.count(said), 1);
    EXPECT_EQ(log.count("system tools (nft) cannot run"), 1);
    std::filesystem::remove_all(marker);
}

// A keeper that never reports, or reports and never exits, held run() (and
// the connection check, and the host's quit behind it) for ever. A script
// stands in for it; it writes its pid beside itself.
TEST(CommandRunner, AKeeperThatNeverEndsIsKilledAtTheLimitOrTheCancel)
{
    const std::string sleeps = "#!/bin/sh\necho $$ > \"${0%/*}/keeper.pid\"\nexec sleep 1000\n";
    const std::string reportsThenSleeps = "#!/bin/sh\necho $$ > \"${0%/*}/keeper.pid\"\nexec >&-\n"
                                          "printf '\\001\\000\\000\\000\\000\\000\\000\\000' >&3\nexec sleep 1000\n";
    struct Case {
        const char* name;
        const std::string& script;
        bool cancel;
        const char* status;
    };
    const Case cases[] = {
        {"sleeps, time limit", sleeps, false, "timedout"},
        {"sleeps, cancelled", sleeps, true, "cancelled"},
        {"reports, then sleeps", reportsThenSleeps, false, "timedout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/sonvale-runner-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const fs::path folder(dir);
        putKeeperScript(folder, c.script);
        std::vector<std::string> env = {std::string("SONVALE_EXPECT_STATUS=") + c.status};
        if (c.cancel)
            env.push_back("SONVALE_CANCEL=1");
        EXPECT_TRUE(passesInACopy(folder, "AHungKeeper", env)) << "the copy's case failed: see its output above";
        std::ifstream in(folder / "keeper.pid");
        long keeper = 0;
        EXPECT_TRUE(in >> keeper);
        if (keeper > 1) {
            EXPECT_TRUE(allEnd({keeper}));
        }
        fs::remove_all(folder);
    }
}

TEST(CommandRunnerAlone, DISABLED_AHungKeeper)
{
    const char* status = std::getenv("SONVALE_EXPECT_STATUS");
    ASSERT_NE(status, nullptr) << "run by AKeeperThatNeverEndsIsKilledAtTheLimitOrTheCancel only";
    std::atomic<bool> cancel{false};
    Limits limits;
    limits.timeoutMs = 300;
    limits.cancel = &cancel;
    std::thread raiser;
    if (std::getenv("SONVALE_CANCEL") != nullptr) {
        limits.timeoutMs = 60000;
        raiser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
    }
    const auto t0 = Clock::now();
    const auto out = run("/bin/sleep", {"30"}, limits);
    const auto ms = msSince(t0);
    if (raiser.joinable())
        raiser.join();
    EXPECT_EQ(out.status, std::string(status) == "cancelled" ? Status::Cancelled : Status::TimedOut);
    EXPECT_LT(ms, 5000) << "the keeper held the run";
    // Killed and reaped before run() returned.
    const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::ifstream in(folder / "keeper.pid");
    long keeper = 0;
    ASSERT_TRUE(in >> keeper);
    EXPECT_EQ(::kill(static_cast<pid_t>(keeper), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Kernels before 6.9 (Debian 12's own among them) have no signal for a
// pidfd's process group: once someone else reaped the keeper, its group's
// number could be anyone's. There the tool is ended through the pidfd its
// keeper sent. A copy of this program stands for such a kernel: there,
// pidfd_send_signal refuses every flag, as those kernels do.
TEST(CommandRunner, OnOlderKernelsTheToolOfAKilledKeeperIsEndedThroughItsOwnPidfd)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the older kernel is emulated with an x86-64 seccomp filter";
#else
    char dir[] = "/tmp/sonvale-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const fs::path folder(dir);
    fs::copy_file(keeperPath(), folder / "sonvale-command-keeper");
    EXPECT_TRUE(passesInACopy(folder, "AKeeperKilledWithoutTheGroupSignal", {}))
        << "the copy's case failed: see its output above";
    fs::remove_all(folder);
#endif
}

TEST(CommandRunnerAlone, DISABLED_AKeeperKilledWithoutTheGroupSignal)
{
#if defined(__x86_64__)
    // pidfd_send_signal with any flag: EINVAL; everything else as it was.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program), 0);
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(self, 0);
    EXPECT_EQ(::syscall(SYS_pidfd_send_signal, self, 0, nullptr, 1u << 2), -1);
    EXPECT_EQ(errno, EINVAL) << "the emulated kernel still signals a pidfd's group";
    EXPECT_EQ(::syscall(SYS_pidfd_send_signal, self, 0, nullptr, 0), 0);
    ::close(self);
    for (const auto& c : kReapingHosts) {
        SCOPED_TRACE(c.name);
        runWithTheKeeperKilled(c.how, false);
    }
#endif
}
