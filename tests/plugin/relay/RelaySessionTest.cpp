// A Remote stream against the fake relay: the session handshake and its
// refusals, share codes, and what the relay pushes during a stream.
#include "platform/Log.h"
#include "plugin/relay/LanReportRecord.h"
#include "tests/plugin/relay/RelayTestKit.h"

namespace sonvale::testing {
namespace {

using relaytest::FakeRelay;
using nlohmann::json;

// These tests run a stream controller against an in-process fake relay and check both what the
// relay received and what the controller, host, log and usage events show. A test first adjusts
// the waits, host or token source it needs, then calls make(), and startRemote() returns the share
// code or an empty string. Scripts given to relay.on() replace the relay's answer to one message
// type, while push() and command() act on a running stream. Results that arrive later are polled
// with eventually(). Where a loop builds its own relay, the controller is reset before that relay
// leaves scope.
class RelaySession : public RelayFixture {};

bool isShareCode(const std::string& code)
{
    // The length test carries the empty case: a start that yields no code returns "", which holds
    // no non-digit and would pass the second test alone. "12345" fails on length, "12a456" on the
    // letter.
    return code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos;
}

// Follows one stream from start to stop, so the order matters: the checks on a live session come
// before stop(), and those on cleared state and the single leave_session after it.
TEST_F(RelaySession, RemoteStreamRunsOnTheRelayAndStopLeavesOnce)
{
    FakeRelay relay;
    host.codec = 7; // AAC 64k: a relay stream is Opus of the same rate
    make();
    playAudio();
    // Opened before the start because the "established" line checked at the end is written during
    // the handshake.
    log::Capture log;
    const std::string code = startRemote(relay.url());

    ASSERT_EQ(controller->connectionState(), 3);
    EXPECT_TRUE(isShareCode(code)) << code;
    EXPECT_EQ(controller->activePairingCode(), code);
    EXPECT_EQ(controller->pairingCodeConfirmed(), 1);
    EXPECT_TRUE(controller->isRemoteSession());
    EXPECT_EQ(controller->relaySessionId(), "sess-1");
    EXPECT_GE(controller->msSinceRelaySession(), 0);
    // The host asked for codec 7 but the stream runs on index 1, and the relay must be told the
    // same choice: "opus_64" at bitrate 64 below.
    EXPECT_EQ(controller->remoteCodecIndex(), 1);

    const auto creates = relay.received("create_session");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]["codec"], "opus_64");
    EXPECT_EQ(creates[0]["bitrate"], 64);
    EXPECT_EQ(creates[0]["pin"], "");
    EXPECT_EQ(creates[0]["sessionToken"], controller->relaySessionTokenForTest());
    // at(0) throws when no such message came, so a missing talkback_allowed fails the test instead
    // of reading past the end.
    EXPECT_EQ(relay.received("talkback_allowed").at(0)["allowed"], false);
    const auto registers = relay.received("register_code");
    ASSERT_EQ(registers.size(), 1u);
    // The whole object is compared, so an extra or missing field fails as much as a wrong value.
    EXPECT_EQ(registers[0], json({{"type", "register_code"}, {"code", code}, {"sessionId", "sess-1"},
                                  {"relayUrl", relay.url()}}));

    // Audio reaches the relay as framed Opus packets, numbered in order.
    ASSERT_TRUE(eventually([&] { return relay.state()["frames"].get<int>() >= 50; }));
    // One snapshot serves all the frame checks. Asking the relay again for each value could pair
    // the seq of one frame with the ts of a later one.
    const auto state = relay.state();
    EXPECT_EQ(state["problems"], json::array());
    EXPECT_EQ(state["frameProblems"], json::array());
    const auto last = state["lastFrame"]["1"];
    EXPECT_EQ(last["channels"], 2);
    EXPECT_EQ(last["rate"], 48000);
    // At 48000 samples a second, 20 ms is 960 samples, so frame 50 must carry ts 48000. A gap or a
    // packet of another length breaks the product.
    EXPECT_EQ(last["ts"].get<std::int64_t>(), last["seq"].get<std::int64_t>() * 960) << "one 20 ms packet per frame";
    const auto health = controller->relayHealth();
    EXPECT_GT(health.framesSent, 0u);
    EXPECT_GE(health.lastHandshakeMs, 0);
    // An assertion and not an expectation, because front() on an empty list is undefined.
    ASSERT_FALSE(health.events.empty());
    EXPECT_EQ(health.events.front().text, "start: remote");

    // The share code is the listener's key: usage events never carry it.
    EXPECT_EQ(events->last("share_link_generated"), json({{"mode", "remote"}}));
    EXPECT_EQ(events->last("stream_started")["remote_mode"], true);

    controller->stop();
    EXPECT_EQ(controller->connectionState(), 0);
    EXPECT_EQ(controller->activePairingCode(), "");
    // -1 stands for no session, which keeps it apart from 0, a session established this very
    // millisecond.
    EXPECT_EQ(controller->msSinceRelaySession(), -1);
    EXPECT_FALSE(controller->pairingHeartbeatRunning());
    // Waits for the sockets to close before counting, so a second leave_session sent late during
    // the stop would still be seen.
    ASSERT_TRUE(eventually([&] { return relay.state()["open"] == 0; }));
    const auto leaves = relay.received("leave_session");
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0]["sessionId"], "sess-1");
    EXPECT_EQ(events->last("stream_ended"), json({{"remote_mode", true}}));
    EXPECT_TRUE(log.contains("[Sonvale] relay: session sess-1 established"));
}

// Every refusal of the handshake ends the start in the error state with its
// reason, and the attempt's socket is retired without leave_session.
TEST_F(RelaySession, HandshakeRefusalsEndTheStart)
{
    // One refusal: the relay's script for create_session, then the error number, the detail text
    // and the event reason that the failed start must show.
    struct Row {
        const char* what;
        json actions;
        int error;
        std::string detail;
        const char* reason; // of "relay_connect_failed"; null: not recorded
    };
    const std::string noAnswer = "no answer in 15 s";
    // The rows fall into three groups. A missing, empty or non-string session id counts as no
    // answer, like silence or a closed socket. A relay error passes its code into the detail, or
    // the word "error" when it has none. PCM_NOT_ALLOWED alone gets error 2 and its own sentence,
    // and records no connection failure, since the relay was reached.
    const Row rows[] = {
        {"silence", json::array({{{"silent", true}}}), 1, noAnswer, "no_answer"},
        {"empty id", json::array({{{"send", {{"type", "session_created"}, {"sessionId", ""}}}}}), 1, noAnswer,
         "no_answer"},
        {"no id", json::array({{{"send", {{"type", "session_created"}}}}}), 1, noAnswer, "no_answer"},
        {"PCM refused", json::array({{{"send", {{"type", "error"}, {"code", "PCM_NOT_ALLOWED"}}}}}), 2,
         "Lossless PCM is Wi-Fi only. Remote streams Opus.", nullptr},
        {"conflict", json::array({{{"send", {{"type", "error"}, {"code", "TRANSMITTER_CONFLICT"}}}}}), 1,
         "relay: TRANSMITTER_CONFLICT", "relay_error"},
        {"not authorised", json::array({{{"send", {{"type", "error"}, {"code", "NOT_AUTHORIZED"}}}}}), 1,
         "relay: NOT_AUTHORIZED", "relay_error"},
        {"capacity", json::array({{{"send", {{"type", "error"}, {"code", "CAPACITY"}}}}}), 1, "relay: CAPACITY",
         "relay_error"},
        {"error without code", json::array({{{"send", {{"type", "error"}}}}}), 1, "relay: error", "relay_error"},
        {"wrong type", json::array({{{"send", {{"type", "session_created"}, {"sessionId", 7}}}}}), 1, noAnswer,
         "no_answer"},
        {"closed", json::array({{{"close", 1000}}}), 1, noAnswer, "no_answer"},
    };
    // Shortened so that the silent row ends after 2 s. The expected detail still says 15 s, so
    // that text is fixed and does not follow this setting.
    timing.sessionWaitMs = 2000;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        FakeRelay relay;
        // -1 keeps the script in force for every create_session, so a repeated attempt would meet
        // the same refusal.
        relay.on("create_session", r.actions, -1);
        // The event record is shared by all rows. Without clearing it, last() could return the
        // failure of the row before.
        events->clear();
        make();
        EXPECT_EQ(startRemote(relay.url()), "");
        EXPECT_EQ(controller->connectionState(), 4);
        EXPECT_EQ(controller->streamError(), r.error);
        EXPECT_EQ(controller->errorDetail(), r.detail);
        EXPECT_FALSE(controller->isRemoteSession());
        if (r.reason) {
            EXPECT_EQ(events->last("relay_connect_failed"),
                      json({{"platform", "plugin"}, {"reason", r.reason}, {"phase", "start"}}));
        } else {
            EXPECT_EQ(events->count("relay_connect_failed"), 0);
        }
        // The absence of leave_session means something only once the attempt's socket has closed;
        // checked earlier, a late message could slip past.
        EXPECT_TRUE(eventually([&] { return relay.state()["open"] == 0; }));
        EXPECT_EQ(relay.count("leave_session"), 0);
        // The controller belongs to the fixture and would outlive this row's relay, so it is
        // destroyed first.
        controller.reset();
    }
}

TEST_F(RelaySession, SecondAnswerIsIgnored)
{
    FakeRelay relay;
    // A single create_session triggers both sends, so the second answer reaches a handshake that
    // the first has already settled.
    relay.on("create_session", json::array({{{"send", {{"type", "session_created"}, {"sessionId", "first"}}}},
                                            {{"send", {{"type", "session_created"}, {"sessionId", "second"}}}}}));
    make();
    log::Capture log;
    EXPECT_TRUE(isShareCode(startRemote(relay.url())));
    EXPECT_EQ(controller->relaySessionId(), "first");
    EXPECT_TRUE(eventually([&] { return log.contains("[Sonvale] relay msg: type=session_created"); }));
}

// Covers a token handed over in session_created: it must replace the one the controller made, and
// serve for both the resume and the create that follows a refused resume.
TEST_F(RelaySession, ReplacementTokenIsKeptAndUsedByTheFallbackCreate)
{
    const std::string replacement = "ABCDEF0123456789-abcdef0123456789";
    FakeRelay relay;
    auto described = std::make_shared<std::atomic<int>>(0); // outlives the test body with the controller
    // Each call returns a new "inst" (hash-1, hash-2 and so on), which shows whether a message
    // used a fresh descriptor or a stored one.
    clientDescriptor = [described] {
        return json{{"inst", "hash-" + std::to_string(++*described)}, {"kind", "plugin"}, {"os", "mac"}, {"ver", "1.0.22"}};
    };
    // "$id" is filled in by the fake relay, so the first session becomes sess-1 and the one
    // created after the loss sess-2. The minimum version fields travel in the same message as the
    // token.
    relay.on("create_session",
             json::array({{{"send", {{"type", "session_created"}, {"sessionId", "$id"}, {"sessionToken", replacement},
                                     {"min_plugin_version", "1.2.3"}, {"min_plugin_version_cutoff", 1700000000}}}}}));
    make();
    playAudio();
    ASSERT_TRUE(isShareCode(startRemote(relay.url())));
    EXPECT_EQ(controller->relaySessionTokenForTest(), replacement);
    EXPECT_EQ(controller->relayMinVersion().minVersion, "1.2.3");
    EXPECT_EQ(controller->relayMinVersion().cutoffUnix, 1700000000);

    // The relay lost the session: the resume is refused and the create that
    // follows on the same socket presents the token now in force.
    relay.command({{"cmd", "forget"}});
    // Must come after "forget". If the socket closed while the relay still knew the session, the
    // resume could succeed and no second create_session would follow.
    relay.command({{"cmd", "close"}, {"code", 1001}});
    ASSERT_TRUE(eventually([&] { return relay.count("create_session") == 2; }));
    const auto resumes = relay.received("resume_session");
    ASSERT_FALSE(resumes.empty());
    EXPECT_EQ(resumes.back()["sessionToken"], replacement);
    EXPECT_EQ(relay.received("create_session").back()["sessionToken"], replacement);
    // The descriptor is asked afresh for every create and resume message.
    EXPECT_EQ(relay.received("create_session").front()["client"]["inst"], "hash-1");
    // Compared with hash-1 and not with an exact number, because the number of calls before the
    // last resume depends on how many attempts the reconnect took.
    EXPECT_NE(resumes.back()["client"]["inst"], "hash-1");
    EXPECT_EQ(resumes.back()["client"]["kind"], "plugin");
    ASSERT_TRUE(waitState(3));
    // The new id proves that the stream recovered through a second session and not through the old
    // one.
    EXPECT_EQ(controller->relaySessionId(), "sess-2");
}

// --- share codes ------------------------------------------------------------------

TEST_F(RelaySession, CodeScripts)
{
    // "$code" stands for the code in the request, so this confirms whatever code the controller
    // offered.
    const json confirm = {{"send", {{"type", "code_registered"}, {"code", "$code"}}}};
    const json refuse = {{"send", {{"type", "error"}, {"code", "NOT_AUTHORIZED"}}}};
    // Here gotCode tells whether the start ends with a code at all, while confirmed is 0 for no
    // code, 1 for a confirmed one and 2 for one kept without confirmation.
    struct Row {
        const char* what;
        json actions;
        int times;
        bool gotCode;
        int confirmed;
        int registers; // register_code messages the relay saw
        int generated; // "share_link_generated" events
    };
    // Refusal and silence differ. A refused code is dropped and another tried, so one refusal
    // gives 2 registrations, and constant refusal stops after 3 with no code. A silent relay is
    // asked twice, then the code is kept as unconfirmed. A confirmation for 000001 does not match
    // the code asked for, so it ends like silence.
    const Row rows[] = {
        {"confirm", json::array({confirm}), -1, true, 1, 1, 1},
        {"confirm another code", json::array({{{"send", {{"type", "code_registered"}, {"code", "000001"}}}}}), -1, true,
         2, 2, 1},
        {"refuse once", json::array({refuse}), 1, true, 1, 2, 1},
        {"refuse always", json::array({refuse}), -1, false, 0, 3, 0},
        {"capacity once", json::array({{{"send", {{"type", "error"}, {"code", "CAPACITY"}}}}}), 1, true, 1, 2, 1},
        {"silent once", json::array({{{"silent", true}}}), 1, true, 1, 2, 1},
        {"silent always", json::array({{{"silent", true}}}), -1, true, 2, 2, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        FakeRelay relay;
        relay.on("register_code", r.actions, r.times);
        events->clear();
        make();
        log::Capture log;
        const std::string code = startRemote(relay.url());
        // Holds for every row, "refuse always" included: failing to get a share code does not fail
        // the stream.
        EXPECT_EQ(controller->connectionState(), 3);
        EXPECT_EQ(isShareCode(code), r.gotCode) << code;
        // Also covers the row without a code, where both sides must be empty.
        EXPECT_EQ(controller->activePairingCode(), code);
        EXPECT_EQ(controller->pairingCodeConfirmed(), r.confirmed);
        EXPECT_EQ(relay.count("register_code"), r.registers);
        EXPECT_EQ(events->count("share_link_generated"), r.generated);
        // The heartbeat renews a code, so it runs exactly when there is one, confirmed or not.
        EXPECT_EQ(controller->pairingHeartbeatRunning(), r.gotCode);
        if (r.confirmed == 2) {
            EXPECT_TRUE(log.contains("[Sonvale] pairing: relay never confirmed the code; kept, shown as not confirmed"));
        }
        controller.reset();
    }
}

TEST_F(RelaySession, HeartbeatRenewsTheSameCode)
{
    // Brings the renewals within test time; the default interval is 15 minutes.
    timing.heartbeatIntervalMs = 100;
    FakeRelay relay;
    make();
    const std::string code = startRemote(relay.url());
    ASSERT_TRUE(isShareCode(code));
    // Four registrations are the start's own and three renewals, enough to show that renewing
    // neither changes the code nor counts as generating one.
    ASSERT_TRUE(eventually([&] { return relay.count("register_code") >= 4; }));
    for (const auto& m : relay.received("register_code"))
        EXPECT_EQ(m["code"], code);
    EXPECT_EQ(controller->pairingCodeConfirmed(), 1);
    EXPECT_EQ(events->count("share_link_generated"), 1);
}

TEST_F(RelaySession, HeartbeatSwapsARefusedCode)
{
    timing.heartbeatIntervalMs = 150;
    FakeRelay relay;
    make();
    const std::string first = startRemote(relay.url());
    ASSERT_TRUE(isShareCode(first));
    // Installed after the start, so the first code registers normally and the refusal meets a
    // heartbeat renewal.
    relay.on("register_code", json::array({{{"send", {{"type", "error"}, {"code", "CAPACITY"}}}}}));
    ASSERT_TRUE(eventually([&] {
        // Read once per poll so that both comparisons look at the same code. Asking for confirmed
        // state 1 as well skips the moments when the swap is still under way.
        const auto code = controller->activePairingCode();
        return isShareCode(code) && code != first && controller->pairingCodeConfirmed() == 1;
    }));
}

// Two registrations at once (here the start's and one the connection check
// asks for; a reconnect's and the heartbeat's are alike): each answer reaches
// the registration that asked, so the code never ends up shown unconfirmed.
TEST_F(RelaySession, RegistrationsNeverTakeEachOthersAnswer)
{
    timing.codeWaitMs = 1500;
    timing.codeResendMs = 100;
    FakeRelay relay;
    // Each answer is held back 300 ms, so the start's registration is still waiting when the
    // second is asked for. The 1500 ms wait leaves room for both delayed answers.
    relay.on("register_code", json::array({{{"sleep", 300}}, {{"default", true}}}), -1);
    make();
    log::Capture log;
    // Optional, to tell a callback that has not run from one that ran with an empty code.
    std::optional<std::string> code;
    // Called directly because the test must act while the start is still in progress. The callback
    // writes to a local by reference, so it has to run before the test body ends.
    controller->startAsync("Mix", "", true, relay.url(), [&](const std::string& c) { code = c; });
    ASSERT_TRUE(eventually([&] { return relay.count("register_code") == 1; }));
    controller->requestCodeReregister();
    // The start's result is queued, and the callback runs only when the test takes it from the
    // queue here.
    ASSERT_TRUE(messages.runOne());
    ASSERT_TRUE(code.has_value() && isShareCode(*code));
    ASSERT_TRUE(eventually([&] { return log.contains("[Sonvale] pairing heartbeat: re-registered code"); }));
    EXPECT_EQ(controller->pairingCodeConfirmed(), 1);
    EXPECT_FALSE(log.contains("relay never confirmed the code"));
    for (const auto& m : relay.received("register_code"))
        EXPECT_EQ(m["code"], *code);
}

// A stopped stream's code may be offered again for a limited time, and only to the relay that had
// it. Each row stops its own stream, which sets the starting point for the next.
TEST_F(RelaySession, StoppedStreamOffersItsCodeAgainOnTheSameRelay)
{
    FakeRelay relay;
    FakeRelay other;
    make();
    const std::string first = startRemote(relay.url());
    ASSERT_TRUE(isShareCode(first));
    controller->stop();

    struct Row {
        const char* what;
        std::int64_t laterMs;
        bool sameRelay;
        bool reused;
    };
    // The limit is inclusive: 300000 ms after the stop the code returns, one millisecond later a
    // new one is made. The last row has no delay at all, so only the change of relay can explain
    // the new code.
    const Row rows[] = {
        {"at the limit", 300000, true, true},
        {"one ms late", 300001, true, false},
        {"another relay", 0, false, false},
    };
    std::string code = first;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        events->clear();
        fakeNowMs += r.laterMs;
        auto& target = r.sameRelay ? relay : other;
        // The relay keeps its messages across rows, so each row counts from here and expects
        // exactly one more registration.
        const int before = target.count("register_code");
        const std::string again = startRemote(target.url());
        ASSERT_TRUE(isShareCode(again));
        const auto registers = target.received("register_code");
        ASSERT_EQ(static_cast<int>(registers.size()), before + 1);
        // Compares the equality itself with the expectation, so one line checks both the reused
        // and the replaced case.
        EXPECT_EQ(registers.back()["code"] == code, r.reused);
        // A reused code was already reported when it was made, so offering it again records no
        // event.
        EXPECT_EQ(events->count("share_link_generated"), r.reused ? 0 : 1);
        controller->stop();
        code = again;
        if (!r.sameRelay)
            fakeNowMs += 1;
    }
    // A stream that ended in an error keeps nothing: not even the code the
    // stop before it kept for this relay.
    const std::string kept = startRemote(relay.url());
    ASSERT_TRUE(isShareCode(kept));
    controller->stop();
    // Makes the next start fail after a code has been kept, which sets up the error case.
    relay.on("create_session", json::array({{{"silent", true}}}));
    EXPECT_EQ(startRemote(relay.url()), "");
    EXPECT_EQ(controller->streamError(), 1);
    controller->stop();
    // Restores the normal answer, so the last start can succeed and show which code it picks.
    relay.on("create_session", json::array({{{"default", true}}}));
    events->clear();
    const std::string fresh = startRemote(relay.url());
    EXPECT_NE(fresh, kept);
    EXPECT_EQ(relay.received("register_code").back()["code"], fresh);
    EXPECT_EQ(events->count("share_link_generated"), 1);
}

// A Remote start without a random source for its session token fails on its
// own: a local error, and no unreachable relay recorded (it was never tried).
TEST_F(RelaySession, NoRandomSourceIsALocalFailure)
{
    FakeRelay relay;
    // An empty optional is how the token source reports failure.
    tokenSource = [] { return std::optional<std::string>(); };
    make();
    EXPECT_EQ(startRemote(relay.url()), "");
    EXPECT_EQ(controller->connectionState(), 4);
    EXPECT_EQ(controller->streamError(), 2);
    EXPECT_EQ(controller->errorDetail(), "No random source for the session token");
    EXPECT_EQ(events->count("relay_connect_failed"), 0);
    // Zero sockets opened shows that the token is needed before connecting, which is why no
    // connection failure is recorded above.
    EXPECT_EQ(relay.state()["opened"], 0);
}

TEST_F(RelaySession, TestShareCodeIsOfferedFirstOnEveryStart)
{
    FakeRelay relay;
    make();
    controller->setTestShareCode("999912");
    // The second pass follows a stop, so it shows the set code still wins then. It is not counted
    // as generated in either pass.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(startRemote(relay.url()), "999912");
        controller->stop();
    }
    EXPECT_EQ(events->count("share_link_generated"), 0);
}

TEST_F(RelaySession, ReregisterOnlyWithAnOpenSession)
{
    FakeRelay relay;
    make();
    controller->requestCodeReregister();
    EXPECT_FALSE(controller->pairingHeartbeatRunning()) << "no stream: nothing happens";
    // Three refusals use up the start's three tries, and the fourth registration gets the normal
    // answer.
    relay.on("register_code", json::array({{{"send", {{"type", "error"}, {"code", "CAPACITY"}}}}}), 3);
    EXPECT_EQ(startRemote(relay.url()), "");
    EXPECT_EQ(controller->pairingCodeConfirmed(), 0);
    // The session is open although no code was obtained, and that is enough for a new
    // registration: 3 refused plus this one make the 4 counted below.
    controller->requestCodeReregister();
    EXPECT_TRUE(eventually([&] { return controller->pairingCodeConfirmed() == 1; }));
    EXPECT_EQ(relay.count("register_code"), 4);
}

// --- what the relay pushes during a stream ---------------------------------------------

TEST_F(RelaySession, ListenerCountsAreClamped)
{
    FakeRelay relay;
    make();
    ASSERT_TRUE(isShareCode(startRemote(relay.url())));
    // A count may come as any JSON number or a boolean: negatives become 0, fractions are cut (2.9
    // gives 2), and 9e18 stops at the maximum. Neighbouring rows expect different values, so each
    // wait needs a real change and cannot pass on the value left by the row before. Keep that when
    // adding rows.
    const std::pair<json, int> rows[] = {
        {3, 3}, {-5, 0}, {json(9e18), StreamController::kMaxRelayListeners}, {2.9, 2},
        {json(-9223372036854775807LL), 0}, {true, 1}, {0, 0},
    };
    for (const auto& [count, expected] : rows) {
        SCOPED_TRACE(count.dump());
        relay.push({{"type", "listener_count"}, {"count", count}});
        relay.push({{"type", "listener_count"}, {"count", "marker"}}); // aborted, changes nothing
        EXPECT_TRUE(eventually([&] { return controller->relayListenerCount() == expected; }));
        EXPECT_TRUE(eventually([&] { return host.listeners.load() == expected; }));
        EXPECT_GE(controller->listenerTotal(), 0);
    }
}

TEST_F(RelaySession, MalformedMessagesLeaveTheConnectionUp)
{
    FakeRelay relay;
    make();
    ASSERT_TRUE(isShareCode(startRemote(relay.url())));
    log::Capture log;
    // Covers text that is no JSON object, a type that is missing or no string, and known types
    // with a field of the wrong kind. The string "7" is not converted to a number. The long run of
    // braces tests very deep nesting.
    const json junk[] = {
        "not json",
        "[1,2]",
        "42",
        "null",
        "{\"type\":",
        "{\"type\":7}",
        "{\"type\":null}",
        "{\"type\":\"listener_count\",\"count\":\"7\"}",
        "{\"type\":\"listener_count\",\"count\":{}}",
        "{\"type\":\"listener_count\",\"count\":null}",
        "{\"type\":\"server_restarting\",\"retryAfterMs\":\"soon\"}",
        "{\"type\":\"lan_unreachable\",\"code\":123456,\"reason\":\"timeout\"}",
        "{\"type\":\"talkback_request_in\",\"listenerId\":[1]}",
        "{\"type\":\"code_registered\",\"code\":false}",
        "{\"type\":\"error\",\"code\":{}}",
        std::string(100000, '{'),
        "{}",
    };
    for (const auto& j : junk)
        relay.push(j);
    // A valid message sent last marks the end: once its count shows, the junk before it on the
    // same socket has been handled.
    relay.push({{"type", "listener_count"}, {"count", 4}});
    ASSERT_TRUE(eventually([&] { return controller->relayListenerCount() == 4; }));
    EXPECT_EQ(controller->connectionState(), 3);
    EXPECT_EQ(relay.state()["opened"], 1) << "nothing a message holds closes the connection";
    EXPECT_TRUE(log.contains("[Sonvale] relay msg: type="));
    EXPECT_FALSE(log.contains("lan_unreachable ignored")) << "a code of the wrong type is no refused report";
}

TEST_F(RelaySession, TalkbackRequestsAndFramesReachTheHost)
{
    FakeRelay relay;
    make();
    ASSERT_TRUE(isShareCode(startRemote(relay.url())));
    relay.push({{"type", "talkback_request_in"}, {"listenerId", "L1"}});
    ASSERT_TRUE(eventually([&] { return relay.count("talkback_grant") == 1; }));
    EXPECT_EQ(relay.received("talkback_grant")[0], json({{"type", "talkback_grant"}, {"accept", true},
                                                         {"listenerId", "L1"}}));
    // Two hex digits make one byte, so this is a 62-byte binary frame, the size the host must
    // report.
    relay.command({{"cmd", "binary"}, {"hex", std::string(62 * 2, '0')}});
    ASSERT_TRUE(eventually([&] { return host.frames().size() == 1; }));
    EXPECT_EQ(host.frames()[0], 62u);
    // Frames carry no listener id here; the holder comes from the grant just given, with "relay:"
    // in front of the id.
    EXPECT_EQ(host.frameHolders()[0], "relay:L1");
    relay.push({{"type", "talkback_ended"}, {"listenerId", "L1"}});
    ASSERT_TRUE(eventually([&] { return host.ends().size() == 1; }));
    EXPECT_EQ(host.ends()[0], "relay:L1");

    // A parked controller refuses.
    host.grantTalkback = true;
    // The host would still grant, so the refusal below can come only from being detached.
    controller->detachHost();
    relay.push({{"type", "talkback_request_in"}, {"listenerId", "L2"}});
    ASSERT_TRUE(eventually([&] { return relay.count("talkback_grant") == 2; }));
    EXPECT_EQ(relay.received("talkback_grant")[1]["accept"], false);
}

TEST_F(RelaySession, RelayErrorsAfterTheHandshake)
{
    FakeRelay relay;
    make();
    ASSERT_TRUE(isShareCode(startRemote(relay.url())));
    relay.push({{"type", "error"}, {"code", "PCM_NOT_ALLOWED"}});
    ASSERT_TRUE(eventually([&] { return controller->pcmWasRefused(); }));
    relay.push({{"type", "error"}, {"code", "TRANSMITTER_CONFLICT"}});
    // An error without a code is recorded as "relay: error". Waiting for that text shows that the
    // conflict sent before it has been handled too, and it left the stream running, though during
    // a handshake it ends the start.
    relay.push({{"type", "error"}});
    ASSERT_TRUE(eventually([&] { return controller->relayHealth().lastError == "relay: error"; }));
    EXPECT_EQ(controller->connectionState(), 3) << "after the handshake an error changes no state";
}

TEST_F(RelaySession, ListenerRefusalsAddUp)
{
    FakeRelay relay;
    make();
    ASSERT_TRUE(isShareCode(startRemote(relay.url())));
    EXPECT_EQ(controller->lastRefusedAtMs(), -1);
    // For session_full the expected 7 fits taking the larger of the running sum plus count and the
    // relay's total: max(0 + 2, 5) is 5, then max(5 + 2, 3) is 7. A lower total does not pull the
    // sum back.
    relay.push({{"type", "listener_refused"}, {"reason", "session_full"}, {"count", 2}, {"total", 5}, {"limit", 10}});
    relay.push({{"type", "listener_refused"}, {"reason", "session_full"}, {"count", 2}, {"total", 3}});
    relay.push({{"type", "listener_refused"}, {"reason", "whatever"}, {"count", 1000000}, {"total", 100000000}});
    // A flood: the counters saturate instead of wrapping.
    relay.command({{"cmd", "push"}, {"repeat", 2200},
                   {"data", {{"type", "listener_refused"}, {"reason", "pin_failed"}, {"count", 1000000},
                             {"total", 100000000}}}});
    // 2200 messages of 1000000 each come to 2.2 billion, above the 32-bit maximum of 2147483647,
    // so the counter must stop there.
    ASSERT_TRUE(eventually([&] { return controller->refusedListeners().perReason[6] == 2147483647; }));
    const auto s = controller->refusedListeners();
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.perReason[0], 7);
    // The unknown reason "whatever" is counted under the last index and not dropped.
    EXPECT_EQ(s.perReason[7], 100000000);
    EXPECT_EQ(s.reason, 6);
    // The summary describes the latest refusal. That message had no limit, so the earlier 10 is
    // gone.
    EXPECT_EQ(s.limit, 0);
    EXPECT_EQ(s.total, 2147483647);
    EXPECT_GE(controller->lastRefusedAtMs(), 0);

    controller->stop();
    ASSERT_TRUE(isShareCode(startRemote(relay.url())));
    EXPECT_FALSE(controller->refusedListeners().present) << "every start clears the summary";
    EXPECT_EQ(controller->lastRefusedAtMs(), -1);
}

TEST_F(RelaySession, LanReportsOnTheDirectPathRaiseTheNotice)
{
    FakeRelay relay;
    make();
    const std::string code = startRemote(relay.url());
    ASSERT_TRUE(isShareCode(code));
    log::Capture log;
    // The code is random, so the foreign one is chosen to differ from it whatever it is.
    relay.push({{"type", "lan_unreachable"}, {"code", code == "123456" ? "654321" : "123456"}, {"reason", "timeout"}});
    relay.push({{"type", "lan_unreachable"}, {"code", "12345"}, {"reason", "timeout"}});
    relay.push({{"type", "lan_unreachable"}, {"code", code}, {"reason", "refused"}, {"path_hint", "wifi 5G"},
                {"client", "ios"}, {"ts", 12}});
    // The valid report was sent last, so a count of exactly 1 also shows that the two before it
    // were not counted.
    ASSERT_TRUE(eventually([&] { return controller->lanReports() == 1; }));
    EXPECT_TRUE(log.contains("[Sonvale] relay: lan_unreachable for another code, ignored"));
    EXPECT_TRUE(log.contains("[Sonvale] relay: lan_unreachable ignored (bad shape)"));
    EXPECT_TRUE(log.contains(
        "[Sonvale] relay: lan_unreachable reason=refused client=ios hint=wifi 5G path=direct listeners=0 action=banner"));
    EXPECT_TRUE(controller->lanUnreachableNoticeShown());
    EXPECT_FALSE(controller->phoneCannotReachService());
    EXPECT_EQ(controller->lastLanReportReason(), "refused");
    // The event carries neither the share code nor the path hint; comparing the whole object keeps
    // it that way.
    EXPECT_EQ(events->last("wifi_lan_unreachable"),
              json({{"platform", "plugin"}, {"fw_product", "none"}, {"wifi_path", "direct"}, {"reason", "refused"}}));
    const auto record = statusfile::lanReports();
    EXPECT_EQ(record.count, 1);
    EXPECT_EQ(record.action, "banner");

    relay.push({{"type", "lan_retry"}, {"code", code}});
    EXPECT_TRUE(eventually([&] { return log.contains("[Sonvale] relay: lan_retry (no-op)"); }));
    EXPECT_TRUE(controller->sendLanRetryRequest());
    ASSERT_TRUE(eventually([&] { return relay.count("lan_retry_request") == 1; }));
    EXPECT_EQ(relay.received("lan_retry_request")[0]["code"], code);

    controller->stop();
    // Without an open session the request is not sent, and the caller learns it from the result.
    EXPECT_FALSE(controller->sendLanRetryRequest());
    ASSERT_TRUE(isShareCode(startRemote(relay.url())));
    EXPECT_EQ(controller->lanReports(), 0);
    EXPECT_FALSE(controller->lanUnreachableNoticeShown());
    // The new start clears the stored record as well as the controller's own count, so an old
    // report is not shown against a new stream.
    EXPECT_EQ(statusfile::lanReports().count, 0);
}

// The service path cannot run here; its seam drives the report rules.
TEST_F(RelaySession, LanReportsOnTheServicePathFollowTheirWindow)
{
    FakeRelay relay;
    make();
    const std::string code = startRemote(relay.url());
    ASSERT_TRUE(isShareCode(code));
    log::Capture log;
    // Here afterMs is the time since the previous row, not since the start.
    struct Row {
        std::int64_t afterMs;
        int listeners;
        const char* action;
        bool phoneUnreachable;
        bool notice;
    };
    // The first report switches to the direct path. One 59999 ms later falls inside the 60000 ms
    // window and raises the banner, and after a full window the switch is made again. With 2
    // listeners connected the service is evidently reachable for some, so the report is only
    // logged.
    const Row rows[] = {
        {0, 0, "go_direct", true, false},
        {59999, 0, "banner", true, true},
        {60000, 0, "go_direct", true, false},
        {60000, 2, "log_only", false, false},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.action);
        // Clears the banner of the row before, so a notice seen below was raised by this report.
        controller->clearLanUnreachableNotice();
        fakeNowMs += r.afterMs;
        if (!r.phoneUnreachable) { // a new stream: nothing reported yet
            controller->stop();
            ASSERT_TRUE(isShareCode(startRemote(relay.url())));
            n = 0;
        }
        // Read after the possible restart, because a report for any code but the active one is
        // ignored.
        const std::string active = controller->activePairingCode();
        controller->onLanUnreachable(active, "closed", "", "android", true, r.listeners);
        EXPECT_EQ(controller->lanReports(), ++n);
        EXPECT_TRUE(log.contains(std::string("action=") + r.action));
        EXPECT_EQ(controller->phoneCannotReachService(), r.phoneUnreachable);
        EXPECT_EQ(controller->lanUnreachableNoticeShown(), r.notice);
    }
    EXPECT_EQ(events->last("wifi_lan_unreachable")["wifi_path"], "service");
}

TEST(RelayTimingDefaults, AreTheProductsWaits)
{
    // Default-constructed, so none of the shortened waits of the other tests apply. Some values
    // are repeated elsewhere and must change together: 15000 is the "15 s" in the error detail,
    // and 300000 and 60000 are the limits tested for code reuse and LAN reports.
    const RelayTiming t;
    EXPECT_EQ(t.sessionWaitMs, 15000);
    EXPECT_EQ(t.codeWaitMs, 3000);
    EXPECT_EQ(t.codeResendMs, 2000);
    EXPECT_EQ(t.codeReuseMs, 300000);
    EXPECT_EQ(t.heartbeatIntervalMs, 900000);
    // The extra parentheses keep the commas in the braces from being read as macro arguments. The
    // seven waits add up to 60 s.
    EXPECT_EQ(t.reconnectScheduleMs, (std::vector<int>{1000, 2000, 4000, 8000, 15000, 15000, 15000}));
    EXPECT_EQ(t.slowRetryMs, 30000);
    EXPECT_EQ(t.lanReportWindowMs, 60000);
    EXPECT_EQ(t.pingIntervalMs, 5000);
    EXPECT_EQ(t.maxOutstandingPings, 2);
}

TEST(WifiLanUnreachableProps, FirewallProductWords)
{
    // A product word passes unchanged only in the tested form of lower-case letters, digits and
    // underscores, up to 24 characters. Capitals, a space or a 25th character give "other", and an
    // empty name gives "none".
    const std::pair<std::string, std::string> rows[] = {
        {"", "none"}, {"little_snitch2", "little_snitch2"}, {"Lulu", "other"}, {"a b", "other"},
        {std::string(24, 'a'), std::string(24, 'a')}, {std::string(25, 'a'), "other"},
    };
    for (const auto& [product, word] : rows)
        EXPECT_EQ(analytics::funnel::wifiLanUnreachableProps(product, "direct", "x")["fw_product"], word) << product;
    // A path word that is not known is reported as "service", so the property stays within a fixed
    // set.
    EXPECT_EQ(analytics::funnel::wifiLanUnreachableProps("", "elsewhere", "closed")["wifi_path"], "service");
    EXPECT_EQ(analytics::funnel::wifiLanUnreachableProps("", "direct", "closed")["reason"], "closed");
    EXPECT_EQ(analytics::funnel::wifiLanUnreachableProps("", "direct", "Timeout")["reason"], "timeout");
}

TEST(WifiFirewallBannerProps, ProductBlockedViaAndClampedSeconds)
{
    using namespace analytics::funnel;
    EXPECT_EQ(wifiFwBannerShownProps("", "daw"),
              nlohmann::json({{"platform", "plugin"}, {"fw_product", "none"}, {"blocked", "daw"}}));
    EXPECT_EQ(wifiFwBannerShownProps("Lulu", "x")["fw_product"], "other");
    EXPECT_EQ(wifiFwBannerShownProps("norton", "service")["blocked"], "service");
    EXPECT_EQ(wifiFwFixedProps("", "steps", 90),
              nlohmann::json({{"platform", "plugin"}, {"fw_product", "none"}, {"via", "steps"}, {"secs", 90}}));
    EXPECT_EQ(wifiFwFixedProps("avast", "daw_path", 0)["via"], "daw_path");
    // The match is case-sensitive: capitals make it an unknown word, which falls back to "steps".
    EXPECT_EQ(wifiFwFixedProps("avast", "DAW_PATH", 0)["via"], "steps");
    // Seconds are held between 0 and 3600, so 7200 is reported as one hour and a negative time as
    // 0.
    EXPECT_EQ(wifiFwFixedProps("", "steps", 7200)["secs"], 3600);
    EXPECT_EQ(wifiFwFixedProps("", "steps", -5)["secs"], 0);
}

} // namespace
} // namespace sonvale::testing
