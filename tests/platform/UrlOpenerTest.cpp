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

UrlPolicy policy() { return { { "https" }, { "sonvale.net", "snvl.link", "play.google.com" }, 2048 }; }

TEST(UrlOpener, RefusesAndAccepts)
{
    struct Case {
        std::string url;
        bool allowed;
    };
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

class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() / ("sonvale-opener-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        record = dir / "argv";
        script = dir / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "# Records $0 and every argument, NUL-terminated.\n"
                                 "printf '%s\\0' \"$0\" \"$@\" > \"" << record.string() << ".tmp\"\n"
                                 "mv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        setOpenerProgramForTests(script.string());
    }
    void TearDown() override
    {
        reapOpenedChildren(true);
        setOpenerProgramForTests({});
        std::filesystem::remove_all(dir);
    }

    std::vector<std::string> recordedArgv()
    {
        reapOpenedChildren(true);
        std::ifstream in(record, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<std::string> args;
        std::string all = ss.str(), cur;
        for (char c : all) {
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
    reapOpenedChildren(true);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(FakeOpener, MissingProgramFails)
{
    setOpenerProgramForTests((dir / "absent").string());
    EXPECT_EQ(openUrl("https://sonvale.net/", policy()), OpenResult::failed);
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


TEST_F(FakeOpener, LaunchesASettingsToolWithoutArgumentsAndRefusesWhatIsNotOne)
{
    ASSERT_EQ(launchProgram(script.string()), OpenResult::opened);
    const auto argv = recordedArgv();
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0], script.string());
    const auto plain = dir / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    for (const std::string& path : { (dir / "absent").string(), std::string("xdg-open"), std::string(), plain.string() })
        EXPECT_EQ(launchProgram(path), OpenResult::failed) << path;
}

} // namespace
} // namespace sonvale::platform
