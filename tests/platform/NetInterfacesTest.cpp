// sysfs facts of a link, read from a tree the test builds: well-formed,
// malformed and missing entries, and names that must never reach a path.
// Real links are read by the namespace test in tests/core/net.
#include "platform/NetInterfaces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace sonvale::platform;

// A temporary directory shaped like the kernel's list of links: one directory per link, holding a
// type file and, for some, marker directories. Tests hand root to the functions under test, so the
// machine's own links play no part.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sonvale-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // Removes the wlp2s0 symlink itself without following it. With an error_code a failed
        // cleanup does not throw.
        fs::remove_all(root, ec);
    }

    void link(const std::string& name, const std::string& type)
    {
        fs::create_directories(root / name);
        // The content is written as given, so each test controls the newline. The temporary stream
        // closes at the end of the statement, so the file is complete before anything reads it.
        std::ofstream(root / name / "type") << type;
    }
    void dir(const std::string& path) { fs::create_directories(root / path); }

    fs::path root;
};

TEST_F(FakeSysfs, LinkKind)
{
    link("eth0", "1\n");
    link("wlan0", "1\n");
    dir("wlan0/wireless");
    link("wlp2s0", "1\n");
    // This link has no wireless directory, so the phy80211 entry alone must be enough to make it
    // Wi-Fi.
    fs::create_directory_symlink(root / "wlan0", root / "wlp2s0" / "phy80211");
    link("br0", "1\n");
    // The type is 1, as for eth0; only the bridge directory makes the expected kind differ.
    dir("br0/bridge");
    link("lo", "772\n");
    link("tun0", "65534\n");
    link("noline", "1");
    link("padded", " 1\n");
    link("junk", "1x\n");
    link("empty", "");
    link("plus", "+1\n");
    link("huge", std::string(200, '1'));
    link("overflow", "99999999999999999999999\n");
    dir("notype");
    link("twolines", "1\n\n");

    // Type 1, with at most one newline after it and no marker, is Ethernet. Text that is not a
    // clean number, a missing file and an unknown or empty name all give kLinkOther rather than an
    // error.
    const std::pair<const char*, int> cases[] = {
        {"eth0", kLinkEthernet},  {"wlan0", kLinkWifi},     {"wlp2s0", kLinkWifi},
        {"br0", kLinkOther},      {"lo", kLinkOther},       {"tun0", kLinkOther},
        {"noline", kLinkEthernet}, {"padded", kLinkOther},  {"junk", kLinkOther},
        {"empty", kLinkOther},    {"plus", kLinkOther},     {"huge", kLinkOther},
        {"overflow", kLinkOther}, {"notype", kLinkOther},   {"twolines", kLinkOther},
        {"absent", kLinkOther},   {"", kLinkOther},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(readLinkKind(name, root.string()), kind) << name;
}

TEST_F(FakeSysfs, BridgeMembers)
{
    // Created in reverse order: directory listings have no fixed order, and the result is expected
    // sorted.
    dir("br0/brif/veth9");
    dir("br0/brif/eth1");
    dir("lonely/brif");
    dir("eth0");
    EXPECT_EQ(readBridgeMembers("br0", root.string()), (std::vector<std::string>{"eth1", "veth9"}));
    EXPECT_TRUE(readBridgeMembers("lonely", root.string()).empty());
    EXPECT_TRUE(readBridgeMembers("eth0", root.string()).empty());
    EXPECT_TRUE(readBridgeMembers("absent", root.string()).empty());

    // A name that walks out of the tree is never looked up.
    dir("outside/brif/secret");
    fs::create_directories(root / "net");
    // Joined to the root, this name would lead to a directory that exists and has a member, so an
    // empty result shows that the name was refused and not merely not found.
    EXPECT_TRUE(readBridgeMembers("../outside", (root / "net").string()).empty());
    EXPECT_TRUE(readBridgeMembers("..", (root / "outside/brif/secret").string()).empty());
}

TEST(NetInterfaces, LinkNames)
{
    // Fifteen characters is the longest name Linux allows, sixteen bytes with the terminator.
    // "..." passes because only "." and ".." mean something in a path. The name with a NUL is
    // given its length, as a plain literal would end at "e" and count as valid.
    const std::pair<std::string, bool> cases[] = {
        {"eth0", true},           {"br-1a2b3c4d5e6f", true}, {"x", true},
        {"fifteen-chars-1", true}, {"sixteen-chars-12", false}, {"", false},
        {".", false},             {"..", false},              {"...", true},
        {"a/b", false},           {"eth0:1", false},          {"e th", false},
        {std::string("e\0h", 3), false}, {"tab\t", false},   {"nl\n", false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(isLinkName(name), ok) << name;
}

TEST(NetInterfaces, SysfsIntegers)
{
    // One trailing newline is accepted and nothing else around the digits. Failure is nullopt, so
    // it cannot be confused with a number such as -1.
    const std::pair<std::string, std::optional<long>> cases[] = {
        {"1\n", 1},  {"1", 1},        {"-1\n", -1}, {"65534\n", 65534}, {"", std::nullopt},
        {"\n", std::nullopt}, {"1\n\n", std::nullopt}, {" 1", std::nullopt}, {"+1", std::nullopt},
        {"0x1", std::nullopt}, {"1 ", std::nullopt}, {"99999999999999999999", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parseSysfsInteger(text), value) << text;
}

} // namespace
