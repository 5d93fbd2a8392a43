// The relay's message contract: what the plug-in writes (compact, sorted
// keys) and how leniently it reads what the relay sends.
#include "plugin/relay/RelayMessages.h"
#include "plugin/relay/SessionToken.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace sonvale;
using nlohmann::json;
using Outcome = relaymsg::Read::Outcome;

namespace {

// The fields most tests start from. The client object is filled out of alphabetical order, so the
// expected text also shows that nested keys are sorted.
relaysession::CreateSession stereoOpus64()
{
    relaysession::CreateSession f;
    f.name = "Mix";
    f.codec = "opus_64";
    f.channels = 2;
    f.sampleRate = 48000;
    f.sessionToken = "0123456789abcdef0123456789abcdef";
    f.bitrateBps = 64000;
    f.client = {{"kind", "plugin"}, {"ver", "1.0.22"}, {"os", "mac"}};
    return f;
}

// Reads a text that must give a message of type T. On a mismatch it records the failure and
// returns a default T, so the caller's remaining checks still run instead of std::get throwing. T
// must be default constructible.
template <typename T>
T readAs(const std::string& text)
{
    const auto read = relaymsg::read(text);
    EXPECT_EQ(read.outcome, Outcome::message) << text << ": " << read.problem;
    EXPECT_TRUE(std::holds_alternative<T>(read.message)) << text;
    return std::holds_alternative<T>(read.message) ? std::get<T>(read.message) : T{};
}

} // namespace

TEST(RelayMessages, CreateSessionIsCompactWithSortedKeys)
{
    // The whole text is compared, so a renamed key, a changed default or added white space fails
    // here.
    EXPECT_EQ(relaysession::createSessionMsg(stereoOpus64()),
              "{\"bitrate\":64,\"channels\":2,\"client\":{\"kind\":\"plugin\",\"os\":\"mac\",\"ver\":\"1.0.22\"},"
              "\"codec\":\"opus_64\",\"disableRecording\":false,\"name\":\"Mix\",\"pin\":\"\",\"sampleRate\":48000,"
              "\"sessionToken\":\"0123456789abcdef0123456789abcdef\",\"type\":\"create_session\"}");

    struct Case {
        std::int64_t bitrateBps;
        const char* bitrate; // null: absent
    };
    // Bits per second become whole kilobits by dropping the remainder: 1999 gives 1. A result of
    // 0, as for 999, leaves the key out instead of sending 0.
    const Case cases[] = {{0, nullptr}, {999, nullptr}, {1000, "1"}, {1999, "1"}, {320000, "320"}};
    for (const auto& c : cases) {
        auto f = stereoOpus64();
        f.bitrateBps = c.bitrateBps;
        const json m = json::parse(*relaysession::createSessionMsg(f));
        if (c.bitrate == nullptr)
            EXPECT_FALSE(m.contains("bitrate")) << c.bitrateBps;
        else
            EXPECT_EQ(m["bitrate"].dump(), c.bitrate) << c.bitrateBps;
    }
}

TEST(RelayMessages, TextsAreWrittenAsUtf8AndInvalidUtf8IsNotSent)
{
    auto f = stereoOpus64();
    f.name = "Caf\xc3\xa9 \xe6\xb7\xb7\xe9\x9f\xb3";
    f.disableRecording = true;
    const auto text = relaysession::createSessionMsg(f);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"name\":\"Caf\xc3\xa9 \xe6\xb7\xb7\xe9\x9f\xb3\""), std::string::npos);
    EXPECT_NE(text->find("\"disableRecording\":true"), std::string::npos);

    // The name ends in the first byte of a two-byte character with nothing after it. No message is
    // made at all, so callers have to handle an empty result.
    f.name = "broken \xc3";
    EXPECT_FALSE(relaysession::createSessionMsg(f).has_value());
    EXPECT_FALSE(relaysession::talkbackGrantMsg(true, "\xff\xfe").has_value());
}

TEST(RelayMessages, OutgoingMessagesTable)
{
    // A null client leaves the key out of resume_session, while an object is written as it is. The
    // expected texts have no white space and list their keys in sorted order.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {relaysession::resumeSessionMsg("tok", json()), "{\"sessionToken\":\"tok\",\"type\":\"resume_session\"}"},
        {relaysession::resumeSessionMsg("tok", json{{"kind", "plugin"}}),
         "{\"client\":{\"kind\":\"plugin\"},\"sessionToken\":\"tok\",\"type\":\"resume_session\"}"},
        {relaysession::registerCodeMsg("123456", "s-1", "wss://relay.example/ws"),
         "{\"code\":\"123456\",\"relayUrl\":\"wss://relay.example/ws\",\"sessionId\":\"s-1\",\"type\":\"register_"
         "code\"}"},
        {relaysession::talkbackAllowedMsg(false), "{\"allowed\":false,\"type\":\"talkback_allowed\"}"},
        {relaysession::talkbackGrantMsg(true, "l-7"), "{\"accept\":true,\"listenerId\":\"l-7\",\"type\":\"talkback_grant\"}"},
        {relaysession::leaveSessionMsg("s-1"), "{\"sessionId\":\"s-1\",\"type\":\"leave_session\"}"},
        {lanreport::retryRequestFrame("042042"), "{\"code\":\"042042\",\"type\":\"lan_retry_request\"}"},
    };
    // An empty optional never equals a string, so a message that could not be written fails here
    // as well.
    for (const auto& [got, expected] : cases)
        EXPECT_EQ(got, expected);
}

TEST(RelayMessages, TextThatIsNotAnObjectIsIgnored)
{
    log::Capture capture;
    // Covers empty text, broken JSON, valid JSON that is not an object, an object with a stray
    // brace after it, and a byte that is not UTF-8. All are dropped without a log line, so such
    // input cannot fill the log.
    for (const char* text : {"", "not json", "[1,2]", "42", "null", "\"text\"", "{\"type\":", "{\"a\":1}}", "\xff"}) {
        const auto read = relaymsg::read(text);
        EXPECT_EQ(read.outcome, Outcome::ignored) << text;
    }
    EXPECT_TRUE(capture.entries().empty());
}

TEST(RelayMessages, UnknownTypesAreLoggedCappedAndEscaped)
{
    // A missing type counts as an unknown type with an empty name. A type that is present but not
    // a string aborts instead, as the table of lenient fields shows.
    EXPECT_EQ(readAs<relaymsg::Unknown>("{\"sessionId\":\"x\"}").type, "");
    EXPECT_EQ(readAs<relaymsg::Unknown>("{\"type\":\"hello\"}").type, "hello");

    log::Capture capture;
    relaymsg::logUnknownType("");
    relaymsg::logUnknownType("fake\n[Sonvale] relay: forged line");
    relaymsg::logUnknownType(std::string(200, 'x'));
    const auto lines = capture.entries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].line, "[Sonvale] relay msg: type=");
    EXPECT_EQ(lines[0].level, log::Level::debug);
    // The line feed is written as four visible characters, so the text behind it stays on the same
    // log line.
    EXPECT_EQ(lines[1].line, "[Sonvale] relay msg: type=fake\\x0A[Sonvale] relay: forged line");
    EXPECT_EQ(lines[2].line, "[Sonvale] relay msg: type=" + std::string(relaymsg::kLogTextBytes, 'x') + "...");
}

TEST(RelayMessages, ForLogTable)
{
    // A backslash in the input is escaped too, so an escape in the log always stands for a real
    // byte and cannot be imitated. Bytes beyond ASCII are escaped one by one. The cap counts input
    // bytes: 64 pass unchanged, while 65 give the first 64 and three dots.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PCM_NOT_ALLOWED", "PCM_NOT_ALLOWED"},
        {"a\tb\r\nc", "a\\x09b\\x0D\\x0Ac"},
        {"back\\slash", "back\\x5Cslash"},
        {"caf\xc3\xa9", "caf\\xC3\\xA9"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {std::string(64, 'k'), std::string(64, 'k')},
        {std::string(65, 'k'), std::string(64, 'k') + "..."},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(relaymsg::forLog(in), out);
}

// Shows where tolerance ends: numbers and booleans are converted, and a field of another type
// gives up the whole message.
TEST(RelayMessages, FieldsAreReadLenientlyOrAbortTheMessage)
{
    struct Case {
        std::string text;
        bool aborts;
        std::int64_t value; // the integer read when it does not abort
    };
    // Fractions are cut towards zero, so -3.9 gives -3, and values too large for 64 signed bits
    // stop at the maximum. An absent count is 0, but an explicit null is a wrong type and aborts.
    // The same holds for a type that is a number or null.
    const std::vector<Case> cases = {
        {"{\"type\":\"listener_count\"}", false, 0},
        {"{\"type\":\"listener_count\",\"count\":7}", false, 7},
        {"{\"type\":\"listener_count\",\"count\":3.9}", false, 3},
        {"{\"type\":\"listener_count\",\"count\":-3.9}", false, -3},
        {"{\"type\":\"listener_count\",\"count\":1e300}", false, std::numeric_limits<std::int64_t>::max()},
        {"{\"type\":\"listener_count\",\"count\":18446744073709551615}", false,
         std::numeric_limits<std::int64_t>::max()},
        {"{\"type\":\"listener_count\",\"count\":true}", false, 1},
        {"{\"type\":\"listener_count\",\"count\":false}", false, 0},
        {"{\"type\":\"listener_count\",\"count\":\"3\"}", true, 0},
        {"{\"type\":\"listener_count\",\"count\":null}", true, 0},
        {"{\"type\":\"listener_count\",\"count\":{}}", true, 0},
        {"{\"type\":\"listener_count\",\"count\":[1]}", true, 0},
        {"{\"type\":7,\"count\":1}", true, 0},
        {"{\"type\":null}", true, 0},
    };
    for (const auto& c : cases) {
        const auto read = relaymsg::read(c.text);
        if (c.aborts) {
            EXPECT_EQ(read.outcome, Outcome::aborted) << c.text;
            // An aborted read carries a text that says what was wrong.
            EXPECT_FALSE(read.problem.empty()) << c.text;
        } else {
            // Must stop the test on failure, because std::get on the next line throws if no
            // listener count was read.
            ASSERT_EQ(read.outcome, Outcome::message) << c.text;
            EXPECT_EQ(std::get<relaymsg::ListenerCount>(read.message).count, c.value) << c.text;
        }
    }
}

// Reads one message of each kind, with its fields present, absent and of a wrong type. Unknown
// extra fields are ignored.
TEST(RelayMessages, IncomingMessagesTable)
{
    const auto created = readAs<relaymsg::SessionCreated>(
        "{\"type\":\"session_created\",\"sessionId\":\"s-9\",\"sessionToken\":\"T\",\"min_plugin_version\":\"1.2.0\","
        "\"min_plugin_version_cutoff\":1800000000,\"extra\":[1]}");
    EXPECT_EQ(created.sessionId, "s-9");
    EXPECT_EQ(created.sessionToken, "T");
    EXPECT_EQ(created.minVersion.minVersion, "1.2.0");
    EXPECT_EQ(created.minVersion.cutoffUnix, 1800000000);
    const auto bare = readAs<relaymsg::SessionCreated>("{\"type\":\"session_created\"}");
    EXPECT_EQ(bare.sessionId, "");
    // An absent token stays distinguishable from an empty one, unlike the session id, which simply
    // becomes an empty string.
    EXPECT_FALSE(bare.sessionToken.has_value());
    EXPECT_EQ(relaymsg::read("{\"type\":\"session_created\",\"sessionToken\":5}").outcome, Outcome::aborted);

    const auto resumed = readAs<relaymsg::SessionResumed>("{\"type\":\"session_resumed\",\"sessionId\":\"s\",\"listenerCount\":4}");
    EXPECT_EQ(resumed.sessionId, "s");
    EXPECT_EQ(resumed.listenerCount, 4);
    EXPECT_EQ(readAs<relaymsg::SessionResumed>("{\"type\":\"session_resumed\"}").listenerCount, 0);

    EXPECT_EQ(readAs<relaymsg::Error>("{\"type\":\"error\",\"code\":\"CAPACITY\"}").code, "CAPACITY");
    // The code is optional: a relay error without one is still a valid error message.
    EXPECT_FALSE(readAs<relaymsg::Error>("{\"type\":\"error\"}").code.has_value());
    EXPECT_EQ(relaymsg::read("{\"type\":\"error\",\"code\":42}").outcome, Outcome::aborted);

    // The wait is kept between 0 and 30000 ms and loses its fraction: 45000 becomes 30000, -5
    // becomes 0 and 1500.9 becomes 1500. An absent field means no wait.
    for (const auto& [field, kept] : std::vector<std::pair<std::string, std::int64_t>>{
             {"", 0}, {",\"retryAfterMs\":-5", 0}, {",\"retryAfterMs\":45000", 30000}, {",\"retryAfterMs\":1500", 1500},
             {",\"retryAfterMs\":1500.9", 1500}, {",\"retryAfterMs\":-1e300", 0}})
        EXPECT_EQ(readAs<relaymsg::ServerRestarting>("{\"type\":\"server_restarting\"" + field + "}").retryAfterMs, kept)
            << field;

    EXPECT_EQ(readAs<relaymsg::CodeRegistered>("{\"type\":\"code_registered\",\"code\":\"123456\"}").code, "123456");
    EXPECT_EQ(readAs<relaymsg::LanRetry>("{\"type\":\"lan_retry\",\"code\":\"123456\"}").code, "123456");
    EXPECT_EQ(readAs<relaymsg::TalkbackRequestIn>("{\"type\":\"talkback_request_in\",\"listenerId\":\"l1\"}").listenerId,
              "l1");
    EXPECT_EQ(readAs<relaymsg::TalkbackEnded>("{\"type\":\"talkback_ended\"}").listenerId, "");
    EXPECT_EQ(relaymsg::read("{\"type\":\"talkback_ended\",\"listenerId\":[]}").outcome, Outcome::aborted);
    // This message is the lenient exception: a count of the wrong type falls back to 1 instead of
    // aborting.
    EXPECT_EQ(readAs<listenerrefused::Refusal>("{\"type\":\"listener_refused\",\"count\":\"x\"}").count, 1);
}

TEST(RelayMessages, LanUnreachableTable)
{
    struct Case {
        const char* name;
        std::string fields;
        // A refused report is still a message, only with an empty report inside. An aborted one
        // yields no message at all.
        enum { accepted, refused, aborted } expected;
        std::string pathHint = {};
        std::string client = {};
        std::int64_t ts = 0;
        // The reason's number as the cases show it: 0 for timeout, 1 for refused, 2 for closed.
        int reason = 0;
    };
    const std::string hint30 = "abcdefghijklmnopqrstuvwxyz0123";
    // Code and reason decide whether the report counts: the code needs exactly six digits and the
    // reason its exact spelling. The other fields only degrade. A hint loses control and non-ASCII
    // characters and is cut to 24, an unknown client becomes "other", and a time that is no
    // integer becomes 0.
    const std::vector<Case> cases = {
        {"plain", ",\"code\":\"012345\",\"reason\":\"timeout\"", Case::accepted, "", "other", 0, 0},
        {"all fields",
         ",\"code\":\"012345\",\"reason\":\"closed\",\"path_hint\":\"wifi\\tguest\\u00e9!\",\"client\":\"ios\","
         "\"ts\":1700000000123",
         Case::accepted, "wifiguest!", "ios", 1700000000123, 2},
        {"long hint", ",\"code\":\"012345\",\"reason\":\"refused\",\"path_hint\":\"" + hint30 + "\"", Case::accepted,
         hint30.substr(0, 24), "other", 0, 1},
        {"hint of another type", ",\"code\":\"012345\",\"reason\":\"refused\",\"path_hint\":5", Case::accepted, "",
         "other", 0, 1},
        {"client in another case", ",\"code\":\"012345\",\"reason\":\"timeout\",\"client\":\"IOS\"", Case::accepted, "",
         "other"},
        {"client web", ",\"code\":\"012345\",\"reason\":\"timeout\",\"client\":\"web\"", Case::accepted, "", "web"},
        {"floating ts", ",\"code\":\"012345\",\"reason\":\"timeout\",\"ts\":1.5", Case::accepted, "", "other", 0},
        {"negative ts", ",\"code\":\"012345\",\"reason\":\"timeout\",\"ts\":-4", Case::accepted, "", "other", -4},
        {"five digits", ",\"code\":\"01234\",\"reason\":\"timeout\"", Case::refused},
        {"a letter", ",\"code\":\"01234a\",\"reason\":\"timeout\"", Case::refused},
        {"no code", ",\"reason\":\"timeout\"", Case::refused},
        {"reason in capitals", ",\"code\":\"012345\",\"reason\":\"Timeout\"", Case::refused},
        {"no reason", ",\"code\":\"012345\"", Case::refused},
        {"code as a number", ",\"code\":12345,\"reason\":\"timeout\"", Case::aborted},
        {"reason as a number", ",\"code\":\"012345\",\"reason\":0", Case::aborted},
        {"client as a number, code refused", ",\"code\":\"1\",\"reason\":\"timeout\",\"client\":1", Case::aborted},
    };
    for (const auto& c : cases) {
        const auto read = relaymsg::read("{\"type\":\"lan_unreachable\"" + c.fields + "}");
        if (c.expected == Case::aborted) {
            EXPECT_EQ(read.outcome, Outcome::aborted) << c.name;
            continue;
        }
        // The report may only be looked at once a message was read, so a failure has to end the
        // test here.
        ASSERT_EQ(read.outcome, Outcome::message) << c.name;
        const auto& report = std::get<relaymsg::LanUnreachable>(read.message).report;
        ASSERT_EQ(report.has_value(), c.expected == Case::accepted) << c.name;
        if (report) {
            EXPECT_EQ(report->code, "012345") << c.name;
            EXPECT_EQ(report->reason, c.reason) << c.name;
            EXPECT_EQ(report->pathHint, c.pathHint) << c.name;
            EXPECT_EQ(report->client, c.client) << c.name;
            EXPECT_EQ(report->ts, c.ts) << c.name;
        }
    }
    // The parser checks the type itself, so well-formed fields under another message's type are
    // not taken for a report.
    EXPECT_FALSE(lanreport::parse(json{{"type", "lan_retry"}, {"code", "012345"}, {"reason", "timeout"}}));
}

// A refusal is only a notice for display and counting, so a bad field gets a fallback or is
// clamped and never loses the message.
TEST(RelayMessages, ListenerRefusedTable)
{
    struct Case {
        std::string fields;
        listenerrefused::Refusal expected;
    };
    // The count is held between 1 and 1000000. The total falls back to the count and is never
    // below it, so a total of 3 with a count of 5 becomes 5. The limit stops at 100000 and the
    // retry time at 86400. Reason and client are matched with their case, and an unknown reason
    // gives 7.
    const std::vector<Case> cases = {
        {"", {7, 1, 1, 0, 0, "unknown", 0}},
        {",\"reason\":\"session_full\",\"count\":5,\"total\":3", {0, 5, 5, 0, 0, "unknown", 0}},
        {",\"reason\":\"network_full\",\"count\":0", {2, 1, 1, 0, 0, "unknown", 0}},
        {",\"reason\":\"rate_limited\",\"limit\":1.5", {3, 1, 1, 0, 0, "unknown", 0}},
        {",\"reason\":\"relay_busy\",\"count\":2000000,\"total\":300000000", {4, 1000000, 100000000, 0, 0, "unknown", 0}},
        {",\"reason\":\"pin_failed\",\"limit\":200000,\"retryAfterS\":100000", {6, 1, 1, 100000, 86400, "unknown", 0}},
        {",\"reason\":\"SESSION_FULL\",\"retryAfterS\":-5,\"limit\":-1", {7, 1, 1, 0, 0, "unknown", 0}},
        {",\"reason\":5,\"client\":\"tvos\",\"ts\":99", {7, 1, 1, 0, 0, "tvos", 99}},
        {",\"client\":\"Android\",\"ts\":1.5", {7, 1, 1, 0, 0, "unknown", 0}},
        {",\"client\":{},\"count\":\"9\",\"total\":null", {7, 1, 1, 0, 0, "unknown", 0}},
        {",\"count\":3,\"total\":true", {7, 3, 3, 0, 0, "unknown", 0}},
        {",\"count\":18446744073709551615", {7, 1000000, 1000000, 0, 0, "unknown", 0}},
    };
    for (const auto& c : cases) {
        const auto r = listenerrefused::parse(json::parse("{\"type\":\"listener_refused\"" + c.fields + "}"));
        ASSERT_TRUE(r) << c.fields;
        EXPECT_EQ(r->reasonId, c.expected.reasonId) << c.fields;
        EXPECT_EQ(r->count, c.expected.count) << c.fields;
        EXPECT_EQ(r->total, c.expected.total) << c.fields;
        EXPECT_EQ(r->limit, c.expected.limit) << c.fields;
        EXPECT_EQ(r->retryAfterS, c.expected.retryAfterS) << c.fields;
        EXPECT_EQ(r->client, c.expected.client) << c.fields;
        EXPECT_EQ(r->ts, c.expected.ts) << c.fields;
    }
    // Only the type can make the parser return nothing, whether it is another one, not a string or
    // absent.
    EXPECT_FALSE(listenerrefused::parse(json{{"type", "listener_count"}}));
    EXPECT_FALSE(listenerrefused::parse(json{{"type", 3}}));
    EXPECT_FALSE(listenerrefused::parse(json::object()));
    EXPECT_EQ(listenerrefused::intField(json{{"k", 2.5}}, "k", -7, 0, 10), -7) << "the fallback is not clamped";
}

TEST(RelayMessages, MinimumVersionRequirement)
{
    struct Case {
        std::string fields;
        std::string version;
        std::int64_t cutoff;
    };
    // The cutoff counts only beside a valid version; with "1.x" both are cleared. A version part
    // needs one to six digits, so 1234567 is refused. A cutoff that is not a positive integer
    // becomes 0 while the version stays, and that includes 1.8e9, which JSON reads as a floating
    // number.
    const std::vector<Case> cases = {
        {"\"min_plugin_version\":\"1.1.0\",\"min_plugin_version_cutoff\":1800000000", "1.1.0", 1800000000},
        {"\"min_plugin_version\":\"2\"", "2", 0},
        {"\"min_plugin_version_cutoff\":1800000000", "", 0},
        {"\"min_plugin_version\":\"1.x\",\"min_plugin_version_cutoff\":1800000000", "", 0},
        {"\"min_plugin_version\":\"1234567.0\"", "", 0},
        {"\"min_plugin_version\":\"\"", "", 0},
        {"\"min_plugin_version\":\"1..2\"", "", 0},
        {"\"min_plugin_version\":110", "", 0},
        {"\"min_plugin_version\":\"1.1\",\"min_plugin_version_cutoff\":0", "1.1", 0},
        {"\"min_plugin_version\":\"1.1\",\"min_plugin_version_cutoff\":-5", "1.1", 0},
        {"\"min_plugin_version\":\"1.1\",\"min_plugin_version_cutoff\":1.8e9", "1.1", 0},
        {"\"min_plugin_version\":\"1.1\",\"min_plugin_version_cutoff\":\"1800000000\"", "1.1", 0},
    };
    for (const auto& c : cases) {
        const auto r = minversion::fromJson(json::parse("{" + c.fields + "}"));
        EXPECT_EQ(r.minVersion, c.version) << c.fields;
        EXPECT_EQ(r.cutoffUnix, c.cutoff) << c.fields;
    }
    // Versions compare part by part as numbers, not as text: the second part settles 1.0.22
    // against 1.1, and 10 is above 9. Missing parts count as zero, so 1.2 equals 1.2.0.
    EXPECT_LT(minversion::parse("1.0.22"), minversion::parse("1.1"));
    EXPECT_EQ(minversion::parse("1.2"), minversion::parse("1.2.0"));
    EXPECT_GT(minversion::parse("10.0"), minversion::parse("9.99.999999"));
    EXPECT_TRUE(minversion::parse("999999.0").valid);
}

TEST(RelayMessages, SessionTokens)
{
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const auto token = relaysession::makeSessionToken();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 32u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        // A repeated token would leave the set smaller than the four that were made.
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 4u);

    // Each word's 4-bit groups are written from the least significant up.
    const std::string source = ::testing::TempDir() + "sonvale-random";
    {
        std::ofstream out(source, std::ios::binary);
        // The first four bytes form the little-endian word 0x87654321, whose groups from the
        // lowest up read 12345678. The next four form 0x09abcdef and read fedcba90, so the leading
        // zero ends up last and is kept.
        const unsigned char bytes[16] = {0x21, 0x43, 0x65, 0x87, 0xef, 0xcd, 0xab, 0x09,
                                         0,    0,    0,    0,    0xff, 0xff, 0xff, 0xff};
        out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    EXPECT_EQ(relaysession::makeSessionTokenFrom(source.c_str()), "12345678fedcba9000000000ffffffff");
    // No random source, or one that runs dry: no token, never a made-up one.
    EXPECT_FALSE(relaysession::makeSessionTokenFrom("/nonexistent/urandom"));
    // This source opens but gives no bytes, which tests the short read as opposed to the failed
    // open above.
    EXPECT_FALSE(relaysession::makeSessionTokenFrom("/dev/null"));
    std::remove(source.c_str());
}

TEST(RelayMessages, AdoptingTheRelaysTokenTable)
{
    const std::string current = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string offered;
        bool adopts;
    };
    // An offered token needs at least 32 hex digits in either case. Dashes are allowed but not
    // counted: 24 + 8 digits around one dash pass, while 8 + 8 + 8 + 7 make 31 and fail. A space
    // or another letter refuses it, 128 characters pass and 129 do not, and the token already in
    // use is nothing to adopt.
    const std::vector<Case> cases = {
        {"ABCDEF0123456789abcdef01-23456789", true},
        {"fedcba9876543210fedcba9876543210", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"abcdef0123456789abcdef012345678", false},  // 31 digits
        {"abcdef0123456789abcdef01234567g8", false}, // a letter beyond f
        {"abcdef01-23456789-abcdef01-2345678", false},
        {"----abcdef0123456789abcdef0123456789----", true},
        {"abcdef0123456789 abcdef0123456789", false},
        {"", false},
        {current, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relaysession::adoptsToken(c.offered, current), c.adopts) << c.offered;
}

namespace sonvale {
namespace {

TEST(RelayMessages, LanRetryMatchesOnlyTheActiveCode)
{
    using nlohmann::json;
    // Each row gives the message, the active code and whether they match. Two empty codes do not
    // match, so a controller without a code never reacts. A code sent as a number and a message
    // that is an array give false rather than an exception.
    const std::tuple<json, std::string, bool> rows[] = {
        {{{"type", "lan_retry"}, {"code", "123456"}}, "123456", true},
        {{{"type", "lan_retry"}, {"code", "123456"}}, "654321", false},
        {{{"type", "lan_retry"}}, "123456", false},
        {{{"type", "lan_retry"}, {"code", ""}}, "", false},
        {{{"type", "lan_retry"}, {"code", 123456}}, "123456", false},
        {{{"type", "lan_unreachable"}, {"code", "123456"}}, "123456", false},
        {json::array({1}), "123456", false},
    };
    for (const auto& [message, code, expected] : rows)
        EXPECT_EQ(lanreport::isRetryFor(message, code), expected) << message.dump();
}

TEST(RelayMessages, RetryRequestNeedsSixDigits)
{
    // One digit short, one too many, a letter, nothing, and a space that brings the length to six:
    // a length check alone would let two of these through.
    for (const char* code : {"12345", "1234567", "12345a", "", "12 456"})
        EXPECT_FALSE(lanreport::retryRequestFrame(code).has_value()) << code;
}

TEST(RelayMessages, ErrorCodesThatMeanSomething)
{
    // The codes are compared with their case. CAPACITY counts as a rejected code just like
    // NOT_AUTHORIZED, while TRANSMITTER_CONFLICT does not.
    EXPECT_TRUE(relaycodec::isPcmRefused("PCM_NOT_ALLOWED"));
    EXPECT_FALSE(relaycodec::isPcmRefused("pcm_not_allowed"));
    EXPECT_TRUE(relaycodec::isCodeRejected("NOT_AUTHORIZED"));
    EXPECT_TRUE(relaycodec::isCodeRejected("CAPACITY"));
    EXPECT_FALSE(relaycodec::isCodeRejected("TRANSMITTER_CONFLICT"));
}

} // namespace
} // namespace sonvale
