// The URL opener: what it refuses and accepts, and that the opener program
// gets the address as its one argument, never through a shell (a fake
// xdg-open records its argv).
#include "platform/UrlOpener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sonvale::platform {
namespace {

// The allowed schemes, the allowed hosts and the greatest length of an address in bytes, shared by
// the tests below so that a refusal comes from the address and not from a differing policy.
UrlPolicy policy() { return { { "https" }, { "sonvale.net", "snvl.link", "play.google.com" }, 2048 }; }

TEST(UrlOpener, RefusesAndAccepts)
{
    struct Case {
        // A std::string rather than a C string, because one case holds a NUL byte inside the
        // address; its explicit length of 22 is the 20 bytes up to the last slash, the NUL and the
        // x.
        std::string url;
        bool allowed;
    };
    // Scheme and host match without regard to case, but the host must match as a whole, and a user
    // name or port is refused even with a listed host. Percent escapes must be complete and must
    // not stand for control characters: %20 passes, while %0a, %7F, %zz and %2 do not. The length
    // limit is inclusive: the prefix takes 20 bytes, so 2028 more make 2048 and pass, and 2029
    // make 2049 and fail.
    const Case cases[] = {
        { "https://sonvale.net/", true },
        { "https://sonvale.net", true },
        { "https://sonvale.net/download/", true },
        { "HTTPS://Sonvale.NET/support/", true },
        { "https://snvl.link/s/012345", true },
        { "https://play.google.com/store/apps/details?id=net.sonvale.app&hl=de#top", true },
        { "https://sonvale.net/a%20b", true },
        { "https://sonvale.net/a-b_c~d.e/f+g", true },
        { "http://sonvale.net/", false },
        { "file:///etc/passwd", false },
        { "javascript://sonvale.net/%0Aalert(1)", false },
        { "mailto:support@sonvale.net", false },
        { "x-apple.systempreferences://sonvale.net", false },
        { "://sonvale.net/", false },
        { "sonvale.net/", false },
        { "", false },
        { "https://evil.example/", false },
        { "https://sonvale.net.evil.example/", false },
        { "https://evil.example/sonvale.net", false },
        { "https://user@sonvale.net/", false },
        { "https://sonvale.net:8443/", false },
        { "https://sonvale.net@evil.example/", false },
        { "https://sonvale.net/'x'", false },
        { "https://sonvale.net/\"x\"", false },
        { "https://sonvale.net/a b", false },
        { "https://sonvale.net/a;rm -rf ~", false },
        { "https://sonvale.net/$(reboot)", false },
        { "https://sonvale.net/`id`", false },
        { "https://sonvale.net/a|b", false },
        { "https://sonvale.net/a\\b", false },
        { "https://sonvale.net/<b>", false },
        { "https://sonvale.net/\nx", false },
        { "https://sonvale.net/\tx", false },
        { std::string("https://sonvale.net/\0x", 22), false },
        { "https://sonvale.net/%0a", false },
        { "https://sonvale.net/%7F", false },
        { "https://sonvale.net/%zz", false },
        { "https://sonvale.net/%2", false },
        { "https://sonvale.net/\xc3\xa9", false },
        { "https://" + std::string(2048, 'a'), false },
        { "https://sonvale.net/" + std::string(2028, 'a'), true },
        { "https://sonvale.net/" + std::string(2029, 'a'), false },
        { "-https://sonvale.net/", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAllowedUrl(c.url, policy()), c.allowed) << c.url;
}

// Gives each test a private folder with a shell script standing in for the opener program. The
// script leaves its arguments in a file, which the test reads back once the child has ended.
class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folder.
        dir = std::filesystem::temp_directory_path() / ("sonvale-opener-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        record = dir / "argv";
        script = dir / "xdg-open";
        // The script writes to a temporary name and then renames it, so the record exists only
        // when complete. The stream is a temporary object, closed at the end of this statement;
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "# Records $0 and every argument, NUL-terminated.\n"
                                 "printf '%s\\0' \"$0\" \"$@\" > \"" << record.string() << ".tmp\"\n"
                                 "mv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        setOpenerProgramForTests(script.string());
    }
    void TearDown() override
    {
        std::ofstream(dir / "go").flush(); // releases a waiting fake opener
        // Waits for the children before the folder goes, since they may still be running from it
        // or writing into it.
        reapOpenedChildren(true);
        setOpenerProgramForTests({});
        std::filesystem::remove_all(dir);
    }

    std::vector<std::string> recordedArgv()
    {
        // Waits for the script to end, as the record may not exist before that. Without a record
        // the result is an empty list.
        reapOpenedChildren(true);
        std::ifstream in(record, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<std::string> args;
        std::string all = ss.str(), cur;
        for (char c : all) {
            // An argument is stored only at its terminating NUL, so empty arguments are kept and
            // spaces or newlines inside one do not split it.
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        return args;
    }

    std::filesystem::path dir, record, script;
};

TEST_F(FakeOpener, PassesTheAddressAsOneArgument)
{
    const std::string url = "https://play.google.com/store/apps/details?id=net.sonvale.app&hl=de#x";
    ASSERT_EQ(openUrl(url, policy()), OpenResult::opened);
    const auto argv = recordedArgv();
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], script.string()); // the program itself ran, not a shell command line
    EXPECT_EQ(argv[1], url);             // "&" and "#" arrive untouched
}

TEST_F(FakeOpener, RefusedAddressesStartNothing)
{
    for (const char* url : { "https://sonvale.net/$(touch pwned)", "https://sonvale.net/a;b", "http://sonvale.net/" })
        EXPECT_EQ(openUrl(url, policy()), OpenResult::refused) << url;
    // Had an opener been started after all, this waits until it has written its record, so the
    // checks below cannot pass merely by looking too early.
    reapOpenedChildren(true);
    EXPECT_FALSE(std::filesystem::exists(record));
    // The place where touch would have put the file had a shell expanded the first address.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(FakeOpener, MissingProgramFails)
{
    setOpenerProgramForTests((dir / "absent").string());
    EXPECT_EQ(openUrl("https://sonvale.net/", policy()), OpenResult::failed);
    // A relative program path fails just as the absent absolute one does.
    setOpenerProgramForTests("relative/xdg-open");
    EXPECT_EQ(openUrl("https://sonvale.net/", policy()), OpenResult::failed);
}

TEST_F(FakeOpener, FinishedOpenersAreReaped)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(openUrl("https://sonvale.net/", policy()), OpenResult::opened);
    reapOpenedChildren(true);
    // No child is left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The module's exit hook reaps without waiting: an opener still running (a
// browser started in the foreground) must not hold up the host's exit, while
// one that has finished is collected.
TEST_F(FakeOpener, ReapingWithoutWaitingCollectsTheFinishedAndLeavesTheRunning)
{
    const auto go = dir / "go", slowDone = dir / "slow-done";
    const auto slow = dir / "slow", quick = dir / "quick";
    // Bounded: runs until the test says go, or 60 s at the most.
    std::ofstream(slow) << "#!/bin/sh\n"
                           "i=0\n"
                           "while [ ! -e '" << go.string() << "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                           "touch '" << slowDone.string() << "'\n";
    std::ofstream(quick) << "#!/bin/sh\nexit 0\n";
    for (const auto& path : { slow, quick })
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    ASSERT_EQ(launchProgram(slow.string()), OpenResult::opened);
    ASSERT_EQ(launchProgram(quick.string()), OpenResult::opened);

    // Looks for a finished child without collecting it.
    const auto finishedChild = [] {
        siginfo_t info {};
        // WNOWAIT leaves the child collectable, so looking does not do the work under test. With
        // WNOHANG the call also returns 0 when no child has finished, and then only si_pid, still
        // 0, tells the difference.
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    };
    // The quick program must have ended before the reaping call, or there would be nothing to
    // collect. Polls every 10 ms for at most 30 s, well inside the slow script's 600 rounds of 0.1
    // s.
    for (const auto t0 = std::chrono::steady_clock::now();
         !finishedChild() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30);)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(finishedChild()) << "the quick opener never finished";

    reapOpenedChildren(false);
    // The slow script creates this file as its last step, so its absence shows that the call
    // returned while the script was still running.
    EXPECT_FALSE(std::filesystem::exists(slowDone)) << "waited for the opener still running";
    EXPECT_FALSE(finishedChild()) << "the finished opener was left";

    std::ofstream(go).flush();
    // The go file lets the slow script leave its loop, and this waiting call returns only after it
    // has ended, so slow-done must exist by then.
    reapOpenedChildren(true);
    EXPECT_TRUE(std::filesystem::exists(slowDone));
}


TEST_F(FakeOpener, LaunchesASettingsToolWithoutArgumentsAndRefusesWhatIsNotOne)
{
    ASSERT_EQ(launchProgram(script.string()), OpenResult::opened);
    const auto argv = recordedArgv();
    // Just the program's own path: no address or other argument is passed on.
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0], script.string());
    const auto plain = dir / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    // Fails for a missing file, a bare name although the test folder holds a script so named, an
    // empty path, and a file that exists but was created without execute permission.
    for (const std::string& path : { (dir / "absent").string(), std::string("xdg-open"), std::string(), plain.string() })
        EXPECT_EQ(launchProgram(path), OpenResult::failed) << path;
}

} // namespace
} // namespace sonvale::platform
