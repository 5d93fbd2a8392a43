// The version check's rules on their own: versions, addresses, news, the
// companion-service switches, the cadence and the dismissed list; and the
// download-attribution shapes.
#include "plugin/online/AdMeasure.h"
#include "plugin/online/UpdateRules.h"

#include <gtest/gtest.h>

using namespace sonvale::update;

// A version has exactly three groups of one to six digits: 999999 passes, while the seven digits
// of 1234567 do not. Signs and blanks are refused as well.
TEST(UpdateRules, VersionForm)
{
    for (const char* good : {"1.0.22", "01.0.0", "999999.0.1", "0.0.0"})
        EXPECT_TRUE(isValidVersion(good)) << good;
    for (const char* bad : {"1.0", "1.0.0.1", "1.0.1234567", "1.0.a", "", "1..2", ".1.2", "1.2.", "1.0.0 ", "-1.0.0", "+1.0.0"})
        EXPECT_FALSE(isValidVersion(bad)) << bad;
    // Groups are compared as numbers, so a leading zero makes no difference.
    EXPECT_EQ(compareVersions("01.0.0", "1.0.0"), 0);
    EXPECT_EQ(compareVersions("1.0.23", "1.0.22"), 1);
    EXPECT_EQ(compareVersions("1.0.22", "1.1.0"), -1);
    // A result of 0 therefore does not prove that two versions are equal. A caller that needs to
    // know must check their form first.
    EXPECT_EQ(compareVersions("1.0.22", "1.0"), 0) << "either failing gives 0";
}

TEST(UpdateRules, AddressesStayOnTheSiteRoot)
{
    EXPECT_TRUE(isValidAddress("https://sonvale.net/download/mac"));
    EXPECT_TRUE(isValidAddress("https://sonvale.net/"));
    // The slash after the host belongs to the required beginning. Without it, sonvale.netx and
    // sonvale.net.evil.example would pass as addresses of the site.
    for (const std::string bad : {"http://sonvale.net/download/mac", "HTTPS://sonvale.net/download/mac",
                                  "https://sonvale.net/a b", "https://sonvale.net/a\\b", "https://sonvale.net.evil.example/",
                                  "https://sonvale.netx/", "https://sonvale.net", "https://sonvale.net/\xc3\xa9"})
        EXPECT_FALSE(isValidAddress(bad)) << bad;
    const std::string root = "https://sonvale.net/";
    // The root has 20 characters, so 492 more make exactly 512, the longest address allowed. One
    // more is refused.
    EXPECT_TRUE(isValidAddress(root + std::string(512 - root.size(), 'a')));
    EXPECT_FALSE(isValidAddress(root + std::string(513 - root.size(), 'a')));
}

TEST(UpdateRules, ParseThePluginEntry)
{
    // The value goes in raw, so the caller supplies the quotes: 5 arrives as a JSON number,
    // "\"1.0.31\"" as a string.
    const auto withMac = [](const std::string& macVersion) {
        return R"({"plugin":{"version":"1.0.30","mac_url":"https://sonvale.net/download/mac","mac_version":)" + macVersion + "}}";
    };
    EXPECT_FALSE(parse(withMac("5"), false)) << "a number voids the entry";
    ASSERT_TRUE(parse(withMac("\"1.0.31\""), false));
    // A mac_version takes precedence over the general version, which is 1.0.30 in this entry.
    EXPECT_EQ(parse(withMac("\"1.0.31\""), false)->version, "1.0.31");
    const std::string plain = R"({"plugin":{"version":"1.0.30","mac_url":"https://sonvale.net/download/mac"}})";
    ASSERT_TRUE(parse(plain, false));
    EXPECT_EQ(parse(plain, false)->url, "https://sonvale.net/download/mac");
    EXPECT_FALSE(parse(plain, true)) << "no win_url";
    EXPECT_FALSE(parse(R"({"plugin":{"version":"1.0.30","mac_url":"http://sonvale.net/d"}})", false));
    EXPECT_FALSE(parse(R"({"plugin":{"version":"1.0","mac_url":"https://sonvale.net/d"}})", false));
    EXPECT_FALSE(parse(R"({"plugin":[]})", false));
    EXPECT_FALSE(parse("<html>", false));
    EXPECT_FALSE(parse("", false));
}

TEST(UpdateRules, ParseNews)
{
    const auto news = parseNews(R"({"news":{"id":"n-1.a_B","text":"New: Remote","url":""}})");
    ASSERT_TRUE(news);
    EXPECT_EQ(news->text, "New: Remote");
    EXPECT_TRUE(parseNews(R"({"news":{"id":"n","text":"x","url":"https://sonvale.net/n"}})"));
    // One fault per row: text with a leading blank, a url that is a number, an id with a character
    // outside the allowed set, a text of 33 characters, a foreign address, no id, and a text in
    // which the JSON escape becomes a real tab.
    for (const char* bad : {R"({"news":{"id":"n","text":" padded"}})", R"({"news":{"id":"n","text":"ok","url":5}})",
                            R"({"news":{"id":"n!","text":"ok"}})", R"({"news":{"id":"n","text":"123456789012345678901234567890123"}})",
                            R"({"news":{"id":"n","text":"ok","url":"https://elsewhere.example/"}})", R"({"news":{"text":"ok"}})",
                            R"({"news":{"id":"n","text":"tab\there"}})"})
        EXPECT_FALSE(parseNews(bad)) << bad;
}

TEST(UpdateRules, CompanionServiceSwitches)
{
    // A reply that is not an object gives no value, which a caller can tell from the false of an
    // object without the switch.
    EXPECT_FALSE(parseWinNetworkServiceOff("[]").has_value());
    EXPECT_EQ(parseWinNetworkServiceOff(R"({"win_network_service":"off"})"), true);
    // The word is compared exactly, so capitals do not switch the service off.
    EXPECT_EQ(parseWinNetworkServiceOff(R"({"win_network_service":"OFF"})"), false);
    EXPECT_EQ(parseWinNetworkServiceOff("{}"), false);
    EXPECT_EQ(parseWinNetworkServiceRemote(R"({"win_network_service_remote":"always"})"), "always");
    EXPECT_EQ(parseWinNetworkServiceRemote(R"({"win_network_service_remote":"sometimes"})"), "");
    // The repeated a1, the capitals, the name of 17 characters and the number 5 are dropped one by
    // one, without voiding the rest of the list.
    std::string list = R"({"win_network_service_skip_fw":["a1","a1","UPPER","seventeenchars123",5,)";
    for (int i = 0; i < 20; ++i)
        list += "\"p" + std::to_string(i) + "\"" + (i < 19 ? "," : "");
    list += "]}";
    // The result stops at 16 names: a1 and the fifteen from p0 to p14. The remaining five are left
    // out.
    EXPECT_EQ(parseWinNetworkServiceSkipFw(list), "a1,p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11,p12,p13,p14");
    EXPECT_EQ(parseWinNetworkServiceSkipFw("{}"), "");
}

TEST(UpdateRules, Cadence)
{
    const std::int64_t last = 1'700'000'000'000;
    EXPECT_TRUE(isDue(0, last));
    EXPECT_TRUE(isDue(-5, last));
    EXPECT_TRUE(isDue(last + 1, last)) << "the clock went back";
    // The period is 24 * 3600 * 1000 = 86400000 ms and counts as over at exactly that distance. A
    // refresh has its own, shorter limit of 60000 ms.
    EXPECT_FALSE(isDue(last, last + 86399999));
    EXPECT_TRUE(isDue(last, last + 86400000));
    EXPECT_FALSE(isRefreshDue(last, last + 59999));
    EXPECT_TRUE(isRefreshDue(last, last + 60000));
}

TEST(UpdateRules, NoticeVersionAndDismissedList)
{
    // The arguments are the offered version, the running one and the one the user dismissed. A
    // notice appears only for a newer version that was not dismissed.
    EXPECT_EQ(noticeVersion("1.0.23", "1.0.22", ""), "1.0.23");
    EXPECT_EQ(noticeVersion("1.0.23", "1.0.22", "1.0.23"), "");
    EXPECT_EQ(noticeVersion("1.0.22", "1.0.22", ""), "");
    EXPECT_EQ(noticeVersion("1.0.21", "1.0.22", ""), "");

    using sonvale::announce::withDismissed;
    // Dismissing an id again moves it to the end instead of listing it twice, so it becomes the
    // last to be dropped when the list is full.
    EXPECT_EQ(withDismissed({"a", "b", "c"}, "a", 50), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(withDismissed({"a", "b"}, "", 50), (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> many;
    for (int i = 0; i < 50; ++i)
        many.push_back("id" + std::to_string(i));
    // The 51st entry pushes out the oldest, id0, so the list keeps its 50 entries and now begins
    // with id1.
    const auto trimmed = withDismissed(many, "new", 50);
    ASSERT_EQ(trimmed.size(), 50u);
    EXPECT_EQ(trimmed.front(), "id1");
    EXPECT_EQ(trimmed.back(), "new");
}

TEST(DownloadAttribution, Shapes)
{
    using namespace sonvale::admeasure;
    EXPECT_TRUE(isDlId("dl_0123456789abcdef"));
    // The form is a lower-case dl_ and exactly 16 lower-case hex digits. The rows break it by
    // capitals, by 15 digits and by 17.
    for (const char* bad : {"dl_0123456789ABCDEF", "dl_0123456789abcde", "dl_0123456789abcdef0", "DL_0123456789abcdef"})
        EXPECT_FALSE(isDlId(bad)) << bad;
    EXPECT_TRUE(isInstallId("abcd_EF-9"));
    EXPECT_FALSE(isInstallId("short"));
    EXPECT_FALSE(isInstallId(std::string(65, 'a')));
    EXPECT_FALSE(isInstallId("has space"));
    EXPECT_EQ(parseClaimReply(R"({"dl_id":"dl_0123456789abcdef"})"), "dl_0123456789abcdef");
    EXPECT_EQ(parseClaimReply("not json"), "");
    EXPECT_EQ(parseClaimReply(R"({"dl_id":5})"), "");
    nlohmann::json body = nlohmann::json::object();
    // Each field is judged by itself: the malformed download id is left out, while the valid
    // install id still goes into the body.
    addFields(body, "dl_bad", "install_1");
    EXPECT_EQ(body.dump(), R"({"pluginInstallId":"install_1"})");
    addCurrentFields(body);
    EXPECT_EQ(body.size(), 1u);
}
