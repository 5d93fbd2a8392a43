// The wire form of every message the LAN server writes, byte for byte, and
// the syntax rules of resend_request.
#include "core/lan/LanMessages.h"

#include <gtest/gtest.h>

namespace sonvale::lanmsg {
namespace {

using nlohmann::json;

// Each builder's result is compared as one whole string, so key order, missing spaces and the
// absence of unused keys are all pinned. A change that only reorders keys or writes an optional
// key as null fails here.
TEST(LanMessages, EveryServerMessageIsCompactWithSortedKeys)
{
    // The same id is put into both the built message and the expected text, so the rows check
    // where it lands (`sessionId` or `listenerId`), not its form.
    const std::string sid = "0b6f2a9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    // Rows come in pairs where a key is optional: a bitrate of 0, a repair offer of `nullopt`, a
    // missing reason and a false baseline leave their keys out. An epoch is written as a string of
    // eight lower-case hex digits, so 1 becomes "00000001", while `at_seq` stays a number up to
    // 4294967295.
    struct Case {
        std::string built;
        std::string expected;
    } cases[] = {
        {error(kInvalidJson), R"({"code":"PARSE_ERROR","message":"Invalid JSON","type":"error"})"},
        {error(kTooManyConnections),
         R"({"code":"TOO_MANY_CONNECTIONS","message":"Too many connections","type":"error"})"},
        {error(kCreateSession),
         R"({"code":"NOT_SUPPORTED","message":"Session is hosted by the plugin; use join_session","type":"error"})"},
        {sessionJoined(sid, "Final Mix", {"opus_128", 2, 48000, 128}, false, RepairOffer{0x00ab12cd, 300}),
         R"({"config":{"bitrate":128,"channels":2,"codec":"opus_128","sampleRate":48000},"disableRecording":false,)"
         R"("name":"Final Mix","repair":{"epoch":"00ab12cd","seconds":300,"v":1},"sessionId":")" +
             sid + R"(","transmitterPresent":true,"type":"session_joined"})"},
        {sessionJoined(sid, "Mixé", {"pcm", 12, 96000, 0}, true, std::nullopt),
         R"({"config":{"channels":12,"codec":"pcm","sampleRate":96000},"disableRecording":true,"name":"Mixé",)"
         R"("sessionId":")" +
             sid + R"(","transmitterPresent":true,"type":"session_joined"})"},
        {talkbackAllowed(true), R"({"allowed":true,"type":"talkback_allowed"})"},
        {listenerCount(sid, 3), R"({"count":3,"sessionId":")" + sid + R"(","type":"listener_count"})"},
        {talkbackGrantAccepted(), R"({"accept":true,"ttlSeconds":600,"type":"talkback_grant_out"})"},
        {talkbackGrantRefused("busy"), R"({"accept":false,"reason":"busy","type":"talkback_grant_out"})"},
        {talkbackEnded(sid), R"({"listenerId":")" + sid + R"(","type":"talkback_ended"})"},
        {probeOk(sid, 54321), R"({"port":54321,"sessionId":")" + sid + R"(","type":"probe_ok"})"},
        {resendResult(0xdeadbeef, {{1, 3}, {7, 7}}), R"({"epoch":"deadbeef","type":"resend_result","unavailable":[[1,3],[7,7]]})"},
        {resendResult(1, {{0, 9}}, "epoch"),
         R"({"epoch":"00000001","reason":"epoch","type":"resend_result","unavailable":[[0,9]]})"},
        {streamHealth(2, 5, 0, 4294967295u, true),
         R"({"at_seq":4294967295,"baseline":true,"encoder_dropped_frames":0,"epoch":"00000002",)"
         R"("host_dropped_frames":5,"type":"stream_health"})"},
        {streamHealth(2, 0, 1, 9, false),
         R"({"at_seq":9,"encoder_dropped_frames":1,"epoch":"00000002","host_dropped_frames":0,"type":"stream_health"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.built, c.expected);
    // Only the length of this constant is pinned, not its text.
    EXPECT_EQ(kSessionEnded.size(), 50u);
}

// The JSON library parses the text first, so these rows test the shape and limits of a request,
// not JSON syntax. An accepted request has an epoch string of exactly eight hex digits in either
// case, one to eight ranges, and at most 3000 frames in all.
TEST(LanMessages, ResendRequestSyntax)
{
    // Ranges include both ends: [0,2999] counts 2999 - 0 + 1 = 3000 and passes, [0,3000] counts
    // 3001 and fails. The limit applies to the sum and overlaps count twice, so 1500 + 1500 + 1 =
    // 3001 is refused although frame 0 is repeated. In the refused rows `total` is not compared.
    struct Case {
        const char* text;
        bool valid;
        std::uint64_t total;
    } cases[] = {
        {R"({"epoch":"0000abcd","ranges":[[1,3]]})", true, 3},
        {R"({"epoch":"0000ABCD","ranges":[[0,2999]]})", true, 3000},
        {R"({"epoch":"0000abcd","ranges":[[0,3000]]})", false, 0},
        {R"({"epoch":"0000abc","ranges":[[1,3]]})", false, 0},
        {R"({"epoch":"0000abcde","ranges":[[1,3]]})", false, 0},
        {R"({"epoch":"0000abcg","ranges":[[1,3]]})", false, 0},
        {R"({"epoch":12,"ranges":[[1,3]]})", false, 0},
        {R"({"epoch":"0000abcd","ranges":[]})", false, 0},
        {R"({"epoch":"0000abcd","ranges":[[1,1],[2,2],[3,3],[4,4],[5,5],[6,6],[7,7],[8,8]]})", true, 8},
        {R"({"epoch":"0000abcd","ranges":[[1,1],[2,2],[3,3],[4,4],[5,5],[6,6],[7,7],[8,8],[9,9]]})", false, 0},
        {R"({"epoch":"0000abcd","ranges":[[5,4]]})", false, 0},
        {R"({"epoch":"0000abcd","ranges":[[-1,4]]})", false, 0},
        {R"({"epoch":"0000abcd","ranges":[[1.5,4]]})", false, 0},
        {R"({"epoch":"0000abcd","ranges":[[1,2,3]]})", false, 0},
        {R"({"epoch":"0000abcd","ranges":[[1,4294967296]]})", false, 0},
        // A 32-bit total would wrap to 0 here and let the request through.
        {R"({"epoch":"0000abcd","ranges":[[0,4294967295]]})", false, 0},
        {R"({"epoch":"0000abcd","ranges":[[4294967295,4294967295]]})", true, 1},
        {R"({"epoch":"0000abcd","ranges":[[0,1499],[1500,2999],[0,0]]})", false, 0},
    };
    for (const auto& c : cases) {
        // `json::parse` throws on malformed text, so each row must be valid JSON even when the
        // request in it is not.
        const auto parsed = parseResendRequest(json::parse(c.text));
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        // A refused request has no value to read, and `EXPECT_EQ` above does not stop the test,
        // hence the guard.
        if (parsed) {
            EXPECT_EQ(parsed->total, c.total) << c.text;
        }
    }
}

// The text must be one JSON value from end to end, with nothing but spaces around it. The kind of
// value is not judged at this stage: an array passes, so a caller still has to check that it got
// an object.
TEST(LanMessages, StrictParseRefusesWhatTheLibraryWouldForgive)
{
    using namespace std::string_literals;
    // `text` is a `std::string` so that the rows with the `s` suffix keep their embedded NUL. As a
    // plain C string they would end at the NUL, leaving a valid object that ought to be accepted.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {R"({"type":"probe"})", true},
        {R"(  {"type":"probe"}  )", true},
        {R"([1,2])", true},
        {R"({"type":"probe"} trailing)", false},
        {R"({"type":"probe"}{})", false},
        {R"({"type":"probe"} // note)", false},
        {R"(/* note */ {"type":"probe"})", false},
        // The library stops reading at a NUL and skips a leading byte-order mark.
        {"{\"type\":\"probe\"}\0{\"x\":1}"s, false},
        {"{\"type\":\"probe\"}\0"s, false},
        {"\xEF\xBB\xBF{\"type\":\"probe\"}", false},
        {"", false},
        {"{\"type\":\"pr\xC3\"}", false}, // invalid UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStrict(c.text).has_value(), c.valid) << c.text;
}

// Starting from an empty list, a number one above the end of the last run extends that run, and
// any other number opens a new one.
TEST(LanMessages, RunsJoinConsecutiveNumbersButNeverWrap)
{
    std::vector<Range> runs;
    // Traced: 4 opens {4,4}, 5 and 6 stretch it to {4,6}, and 9 opens {9,9}. The last pair is the
    // edge: 4294967295 + 1 is 0 in 32 bits, so a bare "end + 1 equals next" test would join the
    // final 0 to the run before it.
    for (std::uint32_t s : {4u, 5u, 6u, 9u, 4294967294u, 4294967295u, 0u})
        appendRun(runs, s);
    const std::vector<Range> expected = {{4, 6}, {9, 9}, {4294967294u, 4294967295u}, {0, 0}};
    EXPECT_EQ(runs, expected);
    // Both ends count, so the runs hold 3, 1, 2 and 1 frames, 7 in all.
    EXPECT_EQ(countFrames(runs), 3u + 1u + 2u + 1u);
}

} // namespace
} // namespace sonvale::lanmsg
