// The stream controller as a whole: Wi-Fi start to real phones on loopback,
// stop and teardown, every start failure, the advertiser and the mirror.
#include "platform/Log.h"
#include "plugin/engine/CodecChoice.h"
#include "plugin/stream/StreamController.h"
#include "tests/core/lan/TestPhone.h"
#include "tests/plugin/stream/StreamListener.h"
#include "tests/plugin/stream/StreamTestKit.h"

#include <gtest/gtest.h>

#include <thread>

namespace sonvale::testing {
namespace {

// Drives a stream controller through starts, stops and failures against a fake host, a recording
// advertiser and a recording event sink, while real phones join its LAN server over loopback. A
// test sets up the host and bind address, calls make(), then startAndWait(), and only then
// joinedPhone(), which needs the port that the start opened. The start's callback goes through a
// queue that the test thread empties itself, so the callback runs at a known point. The
// advertiser's record is shared between test and controller and is read under its mutex where
// tests inspect the list of starts. The members are public because the table of failures reaches
// them through a plain Controller reference.
class Controller : public ::testing::Test {
public:
    // Each test builds its controller once it has set up host and advertiser.
    void make(StreamHost* h = nullptr)
    {
        StreamServices services;
        // The advertiser moves into the controller, so the test keeps its own shared pointer to
        // the record and can still read it after the controller is destroyed.
        services.advertiser = std::make_unique<RecordingAdvertiser>(advert);
        services.events = events;
        services.postToMessageThread = messages.poster();
        // The address is read here, so a test that wants another one must set it before calling
        // make().
        services.lanBindAddress = bindAddress;
        controller = std::make_unique<StreamController>(h != nullptr ? h : &host, std::move(services));
    }
    // startAsync, then runs its callback on this (the "message") thread.
    std::string startAndWait(const std::string& name = "Mix", bool remote = false, const std::string& url = "")
    {
        // Optional, so that a callback that never ran can be told from one that delivered an empty
        // share code.
        std::optional<std::string> code;
        std::thread::id ranOn;
        controller->startAsync(name, "1234", remote, url, [&](const std::string& c) {
            code = c;
            ranOn = std::this_thread::get_id();
        });
        // The posted callback runs inside this call, on the test thread, while the locals it
        // captured by reference still exist. The thread id compared below would differ if the
        // controller called back from a thread of its own.
        EXPECT_TRUE(messages.runOne()) << "the callback was posted";
        EXPECT_TRUE(code.has_value());
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        EXPECT_FALSE(controller->isStarting());
        // The placeholder is not empty, so a lost callback also fails every caller that expects an
        // empty code.
        return code.value_or("<none>");
    }
    std::unique_ptr<Phone> joinedPhone(bool keepFrames = false)
    {
        auto phone = std::make_unique<Phone>(controller->lanServerPort(), keepFrames);
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
        // and do not compile in a function that returns one.
        EXPECT_TRUE(phone->waitOpen());
        EXPECT_TRUE(phone->join());
        return phone;
    }

    FakeHost host;
    std::shared_ptr<RecordingAdvertiser::Record> advert = std::make_shared<RecordingAdvertiser::Record>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    MessageQueue messages;
    std::string bindAddress = "127.0.0.1";
    // Declared last so that it is destroyed first: its teardown can still reach the host, to which
    // it was given a raw pointer, and the message queue.
    std::unique_ptr<StreamController> controller;
};

TEST_F(Controller, WifiStreamReachesPhonesAndStopEndsIt)
{
    make();
    // The capture has to exist before the start, or the "stream started" line checked below would
    // be missed.
    log::Capture log;
    EXPECT_EQ(startAndWait(), "") << "a Wi-Fi stream has no share code";
    ASSERT_EQ(controller->connectionState(), 3);
    // The host sees every change in order: 1 while starting, then 3 once the stream runs. A stop
    // returns it to 0, and the failure tests below expect 4.
    EXPECT_EQ(host.states(), (std::vector<int>{1, 3}));
    const auto port = controller->lanServerPort();
    ASSERT_NE(port, 0);

    {
        // The block gives the record's mutex back before the later steps drive the advertiser
        // again.
        std::lock_guard lock(advert->mutex);
        ASSERT_EQ(advert->starts.size(), 1u);
        const auto& s = advert->starts[0];
        // The port is appended to the name: "Mix" on port 50000 would be advertised as
        // "Mix:50000".
        EXPECT_EQ(s.instanceName, "Mix:" + std::to_string(port));
        EXPECT_EQ(s.port, port);
        const StreamAdvertiser::TxtRecord txt = {{"codec", "opus_128"}, {"channels", "2"}, {"sampleRate", "48000"},
                                                 {"hasPin", "false"}, {"sessionId", controller->lanServer().sessionId()}};
        EXPECT_EQ(s.txt, txt) << "the PIN argument is not applied";
    }
    EXPECT_FALSE(controller->discoveryFailed());
    EXPECT_EQ(controller->activePin(), "");
    // The whole object is compared, so an added property fails here just as a missing or changed
    // one does.
    EXPECT_EQ(events->last("stream_started"),
              (nlohmann::json{{"remote_mode", false}, {"codec", "opus_128"}, {"channels", 2}, {"sample_rate", 48000},
                              {"bitrate_kbps", 128}}));
    EXPECT_TRUE(log.contains("[Sonvale] stream started: codec opus_128, 48000 Hz, 2 ch, relay 0"));

    // Both phones keep their frames, because the audio is decoded from them further down.
    auto first = joinedPhone(true);
    auto second = joinedPhone(true);
    ASSERT_TRUE(first->waitFor("\"seconds\":300")) << "the repair window of Opus 128k";
    // Joins are counted on the server's side, so the host's number may trail the phones' answers
    // and has to be polled.
    EXPECT_TRUE(eventually([&] { return host.listeners.load() == 2; }));
    EXPECT_EQ(events->count("stream_connected"), 1) << "once per stream, for its first listener";
    const auto connected = events->last("stream_connected");
    EXPECT_EQ(connected["transport"], "wifi");
    EXPECT_EQ(connected["codec"], "opus_128");
    EXPECT_EQ(connected["wifi_path"], "direct");
    EXPECT_GE(connected["time_to_first_audio_ms"].get<std::int64_t>(), 0);

    // One second of a 1 kHz tone, played as a host plays it: 50 frames.
    host.playTone(1000, 1.0);
    for (auto* phone : {first.get(), second.get()}) {
        // One second at 48000 Hz in frames of 960 samples gives 48000 / 960 = 50 frames.
        ASSERT_TRUE(phone->waitBinaries(50));
        const auto got = decodeFrames(phone->takeBinaries());
        ASSERT_EQ(got.headers.size(), 50u);
        for (std::size_t i = 0; i < got.headers.size(); ++i) {
            EXPECT_EQ(got.headers[i].sequence, i);
            // Timestamps count samples per channel from the start of the stream: frame 0 has 0,
            // frame 1 has 960 and frame 49 has 47040. A dropped or repeated frame would break this
            // or the sequence check.
            EXPECT_EQ(got.headers[i].timestamp, i * 960);
            EXPECT_EQ(got.headers[i].codec, 1);
        }
        // The decoded pitch may be off by 3 Hz, so 997 to 1003 Hz passes. Correct headers around
        // damaged audio would still fail here.
        EXPECT_NEAR(measureHz(got.samples, got.channels, got.sampleRate, 4800), 1000.0, 3.0);
    }
    EXPECT_EQ(controller->hostDropTotal(), 0u);

    controller->stop();
    EXPECT_TRUE(first->waitFor("\"reason\":\"stream_stopped\""));
    EXPECT_TRUE(second->waitFor("\"type\":\"session_ended\""));
    EXPECT_EQ(controller->connectionState(), 0);
    EXPECT_EQ(host.state.load(), 0);
    EXPECT_EQ(host.listeners.load(), 0);
    // stop() ends the session but leaves the server listening, which is why the restart below can
    // expect the same port.
    EXPECT_EQ(controller->lanServerPort(), port) << "the LAN server keeps running";
    EXPECT_EQ(events->last("stream_ended"), (nlohmann::json{{"remote_mode", false}}));
    {
        std::lock_guard lock(advert->mutex);
        EXPECT_EQ(advert->stops, 1);
        EXPECT_FALSE(advert->live);
    }
    EXPECT_TRUE(log.contains("[Sonvale] stopPipeline: bonjour stopped"));

    // A second stop is a no-op for the record; the next start keeps the port.
    controller->stop();
    EXPECT_EQ(events->count("stream_ended"), 1);
    EXPECT_EQ(startAndWait(), "");
    EXPECT_EQ(controller->lanServerPort(), port);
    EXPECT_EQ(events->count("stream_started"), 2);
    auto third = joinedPhone();
    // Recorded as the server counts the listener, which may come after the
    // phone's join answer.
    EXPECT_TRUE(eventually([&] { return events->count("stream_connected") == 2; }))
        << "the new stream's first listener";
}

// Streams come and go on one server while audio plays and phones join.
// The copied report showed the name as typed while phones saw it cut to
// DNS-SD's 63 bytes: the controller tells the name it registered.
TEST_F(Controller, TellsTheNameAsRegistered)
{
    make();
    EXPECT_EQ(controller->registeredName(), "");
    // The name is 58 + 8 + 4 = 70 bytes. A cut at byte 63 lands one byte into the second half of
    // the flag, which is two characters of four bytes each. Dropping only the broken character
    // would leave half a flag, so the expected name ends before the flag, at 58 bytes.
    const std::string longName = std::string(58, 'm') + "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" + " Bus"; // a flag at the cut
    EXPECT_EQ(startAndWait(longName), "");
    EXPECT_EQ(controller->registeredName(), std::string(58, 'm'));
    {
        std::lock_guard lock(advert->mutex);
        ASSERT_EQ(advert->starts.size(), 1u);
        EXPECT_EQ(advert->starts[0].instanceName, std::string(58, 'm')) << "what the advertiser was given";
    }
    controller->stop();
    EXPECT_EQ(startAndWait("Mix"), "");
    // A short name keeps its port suffix, unlike the long one above, whose registered form is the
    // bare 58 letters.
    EXPECT_EQ(controller->registeredName(), "Mix:" + std::to_string(controller->lanServerPort()));
    controller->stop();
}

TEST_F(Controller, RepeatedStreamsWhileAudioPlays)
{
    make();
    std::atomic<bool> playing{true};
    // Audio keeps arriving through every start and stop, so the host's audio path runs at the same
    // time as pipelines are built and torn down.
    std::thread audio([&] {
        while (playing.load())
            host.playTone(440, 0.1);
    });
    std::uint16_t port = 0;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(startAndWait(), "");
        // The first round records the port that was picked; the other seven must find the server
        // still on it.
        if (port == 0)
            port = controller->lanServerPort();
        EXPECT_EQ(controller->lanServerPort(), port);
        auto phone = joinedPhone();
        // Three frames show that this round's pipeline is really encoding before it is stopped.
        EXPECT_TRUE(phone->waitBinaries(3));
        controller->stop();
        EXPECT_TRUE(phone->waitFor("session_ended"));
    }
    playing.store(false);
    // Destroying a joinable std::thread ends the process. The loop above therefore uses only
    // EXPECT checks, since a fatal one would return before this join.
    audio.join();
    EXPECT_EQ(events->count("stream_started"), 8);
    EXPECT_EQ(events->count("stream_ended"), 8);
    EXPECT_TRUE(eventually([&] { return events->count("stream_connected") == 8; }));
}

TEST_F(Controller, StartFailuresEndInTheErrorStateWithTheirText)
{
    struct Row {
        const char* what;
        // Either hook may be null. An empty std::function tests false, and the loop relies on that
        // to skip it.
        std::function<void(Controller&)> before; // before the controller is made
        std::function<void(Controller&)> after;  // after
        bool remote;
        std::string url;
        int error;
        std::string detail;
        const char* event;
        nlohmann::json props;
    };
    const nlohmann::json startFailed = {{"platform", "plugin"}, {"reason", "start_failed"}, {"wifi_path", "direct"}};
    // The first row binds to an address reserved for documentation, which the machine is not
    // expected to hold. The second detaches the host after construction, the third makes the host
    // throw while its codec is read, and the last dials a port where the connection is refused.
    // Only the relay row expects error 1; the others expect 2.
    const Row rows[] = {
        {"no port", [](Controller& t) { t.bindAddress = "203.0.113.7"; }, nullptr, false, "", 2,
         "Could not open server port", "wifi_connect_failed",
         {{"platform", "plugin"}, {"reason", "server_port"}, {"wifi_path", "direct"}}},
        {"no host", nullptr, [](Controller& t) { t.controller->detachHost(); }, false, "", 2,
         "Plugin instance is not attached", "wifi_connect_failed", startFailed},
        {"no text", [](Controller& t) { t.host.throwFromCodec = true; }, nullptr, false, "", 2,
         "Unknown error during start", "wifi_connect_failed", startFailed},
        {"relay", nullptr, nullptr, true, "ws://127.0.0.1:9/ws", 1, "TCP connection to 127.0.0.1:9 failed: Connection refused",
         "relay_connect_failed", {{"platform", "plugin"}, {"reason", "tcp"}, {"phase", "start"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Rows share the fixture, so whatever an earlier row changed is put back first. The
        // recorded events are cleared too, because the checks look at counts and at the last event
        // of a name.
        bindAddress = "127.0.0.1";
        host.throwFromCodec = false;
        events->clear();
        if (r.before)
            r.before(*this);
        make();
        if (r.after)
            r.after(*this);
        // An empty code therefore does not mean success; a caller has to look at the connection
        // state.
        EXPECT_EQ(startAndWait("Mix", r.remote, r.url), "") << "the callback runs for a failed start too";
        EXPECT_EQ(controller->connectionState(), 4);
        EXPECT_EQ(controller->streamError(), r.error);
        EXPECT_EQ(controller->errorDetail(), r.detail);
        EXPECT_FALSE(controller->isRunning());
        EXPECT_EQ(events->count("stream_started"), 0);
        EXPECT_EQ(events->last(r.event), r.props);
        // Only the "no host" row has an after hook. It detached the host before the start, so the
        // failure cannot show up there.
        if (!r.after) {
            EXPECT_EQ(host.state.load(), 4);
            EXPECT_EQ(host.errorCode(), r.error);
            EXPECT_EQ(host.errorDetail(), r.detail);
        }
        // Stopping a stream that failed to start also clears its error and detail, not just the
        // state.
        controller->stop();
        EXPECT_EQ(controller->connectionState(), 0);
        EXPECT_EQ(controller->streamError(), 0);
        EXPECT_EQ(controller->errorDetail(), "");
        // make() builds the new controller before the assignment destroys the old one, so without
        // this reset two would exist at once.
        controller.reset();
    }
}

TEST_F(Controller, RemoteStartWithoutARelayEndpointRunsAsWifi)
{
    make();
    EXPECT_EQ(startAndWait("Mix", true, ""), "");
    EXPECT_EQ(controller->connectionState(), 3);
    EXPECT_NE(controller->lanServerPort(), 0);
    // The event records the mode that was asked for, although the stream is served and advertised
    // on the LAN.
    EXPECT_EQ(events->last("stream_started")["remote_mode"], true);
    std::lock_guard lock(advert->mutex);
    EXPECT_EQ(advert->starts.size(), 1u);
}

TEST_F(Controller, RemoteStartStopsTheLanServerAndMapsTheCodec)
{
    host.codec = 0; // Lossless PCM: a relay stream is Opus 320k
    make();
    EXPECT_EQ(startAndWait(), "");
    auto phone = joinedPhone();
    controller->stop();

    // Nothing answers at this endpoint, so the relay start itself fails. The LAN server is closed
    // all the same, and its absence must not count as a discovery or Wi-Fi failure.
    EXPECT_EQ(startAndWait("Mix", true, "ws://127.0.0.1:9/ws"), "");
    EXPECT_EQ(controller->remoteCodecIndex(), 6);
    EXPECT_EQ(controller->lanServerPort(), 0) << "Remote streams on the relay only";
    EXPECT_FALSE(controller->discoveryFailed());
    EXPECT_EQ(events->count("wifi_connect_failed"), 0);

    // The next Wi-Fi start opens the server again, with its hooks.
    host.codec = 3;
    EXPECT_EQ(startAndWait(), "");
    EXPECT_EQ(controller->connectionState(), 3);
    EXPECT_NE(controller->lanServerPort(), 0);
    controller->broadcastTalkbackAllowed(true);
    auto again = joinedPhone();
    // An accepted request shows that the reopened server is connected to the controller's talkback
    // handling again, not merely listening.
    again->send(R"({"type":"talkback_request"})");
    EXPECT_TRUE(again->waitFor("\"accept\":true"));
    std::lock_guard lock(advert->mutex);
    // Two Wi-Fi starts made two advertisements; the relay start between them made none.
    EXPECT_EQ(advert->starts.size(), 2u);
}

// An encoder that cannot be made fails the start after advertising began;
// the advertisement of a stream that never ran is withdrawn.
TEST_F(Controller, FailedStartWithdrawsItsAdvertisement)
{
    FakeHost lowRate(4000, 2, 9); // AAC 128k at a rate the AAC encoder refuses
    // Forces AAC to count as available, so the start gets as far as building the encoder whatever
    // the machine offers. The call with -1 further down lifts the override for later tests.
    codecchoice::setAacAvailableOverride(1);
    std::string expected;
    // Building the same encoder outside the controller yields the exact error text, so the test
    // need not spell out the encoder's own wording.
    try {
        (void)StreamController::buildEncoder(StreamController::buildPipelineConfig(lowRate, -1));
    } catch (const std::exception& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty()) << "the encoder takes this format; pick another that it refuses";

    make(&lowRate);
    EXPECT_EQ(startAndWait(), "");
    codecchoice::setAacAvailableOverride(-1);
    EXPECT_EQ(controller->connectionState(), 4);
    EXPECT_EQ(controller->streamError(), 2);
    EXPECT_EQ(controller->errorDetail(), expected);
    EXPECT_EQ(events->last("wifi_connect_failed")["reason"], "start_failed");
    std::lock_guard lock(advert->mutex);
    EXPECT_EQ(advert->starts.size(), 1u);
    // One start and one stop: the advertisement was already out when the encoder failed, and the
    // failure path took it back.
    EXPECT_EQ(advert->stops, 1);
    EXPECT_FALSE(advert->live);
}

TEST_F(Controller, AdvertisingFailureRaisesTheDiscoveryFlag)
{
    make();
    // The advertiser took the request, then reports that publishing failed,
    // and later that a retry published it.
    EXPECT_EQ(startAndWait(), "");
    EXPECT_FALSE(controller->discoveryFailed());
    EXPECT_TRUE(controller->advertisingPending()) << "no outcome reported yet";
    // This report comes after the start has returned, so it must reach the controller and the host
    // by itself. It also settles the pending state.
    advert->report(-65537);
    EXPECT_TRUE(controller->discoveryFailed());
    EXPECT_TRUE(host.discoveryFailed.load());
    EXPECT_FALSE(controller->advertisingPending());
    EXPECT_EQ(controller->advertisingError(), -65537);
    // Zero reports success and has to undo the earlier failure on the host as well as in the
    // controller.
    advert->report(0);
    EXPECT_FALSE(host.discoveryFailed.load());
    EXPECT_EQ(controller->advertisingError(), 0);
    EXPECT_EQ(controller->connectionState(), 3) << "the stream runs without discovery";

    // A failure reported before startAdvertising returned counts too.
    advert->reportWhileStarting = -65563;
    // Started over the stream that is still running, with no stop in between.
    EXPECT_EQ(startAndWait(), "");
    EXPECT_TRUE(host.discoveryFailed.load());
    // The early report already settled the outcome, so the accepted request must not set the
    // advertisement back to pending when startAdvertising returns.
    EXPECT_FALSE(controller->advertisingPending());
    EXPECT_EQ(controller->advertisingError(), -65563);

    // A refused start, and reports after the stop, are handled as such.
    advert->reportWhileStarting.reset();
    advert->accept = false;
    EXPECT_EQ(startAndWait(), "");
    EXPECT_TRUE(host.discoveryFailed.load());
    EXPECT_FALSE(controller->advertisingPending());
    EXPECT_EQ(controller->advertisingError(), -65563) << "a refused start counts as DNS-SD not running";
    controller->stop();
    EXPECT_FALSE(host.discoveryFailed.load());
    // The record can still deliver a late report here. It must not raise the flag or error again
    // on a stopped controller.
    advert->report(-65537);
    EXPECT_FALSE(controller->discoveryFailed()) << "a withdrawn advertisement reports nothing";
    EXPECT_FALSE(controller->advertisingPending());
    EXPECT_EQ(controller->advertisingError(), 0) << "the ended advertisement's error is gone with it";
}

TEST_F(Controller, WithoutAnAdvertiserTheStreamRunsUndiscoverable)
{
    // Built by hand instead of through make(), because both the advertiser and the event sink are
    // to stay unset.
    StreamServices services;
    services.lanBindAddress = "127.0.0.1";
    services.postToMessageThread = messages.poster();
    controller = std::make_unique<StreamController>(&host, std::move(services));
    log::Capture log;
    EXPECT_EQ(startAndWait(), "");
    EXPECT_EQ(controller->connectionState(), 3);
    // A missing advertiser raises the same flag as a failed one, while the stream itself stays in
    // state 3.
    EXPECT_TRUE(controller->discoveryFailed());
    EXPECT_TRUE(host.discoveryFailed.load());
    EXPECT_TRUE(log.contains("[Sonvale] WARNING: Bonjour startAdvertising failed - Wi-Fi discovery unavailable"));
}

TEST_F(Controller, StopNeverWaitsForTheAdvertiser)
{
    make();
    EXPECT_EQ(startAndWait(), "");
    auto phone = joinedPhone();
    advert->holdStops = true; // a daemon that does not answer: the withdrawal never completes by itself
    log::Capture log;
    controller->stop();
    EXPECT_EQ(controller->connectionState(), 0);
    EXPECT_TRUE(phone->waitFor("session_ended")) << "the rest of the teardown went on";
    // This line is logged only when the withdrawal completes. Its absence after stop() has
    // returned proves that stop() did not wait for it.
    EXPECT_FALSE(log.contains("[Sonvale] stopPipeline: bonjour stopped"));
    advert->releaseHeldStops(); // the withdrawal completes later, on the advertiser's thread
    EXPECT_TRUE(log.contains("[Sonvale] stopPipeline: bonjour stopped"));
    EXPECT_EQ(advert->stops, 1);
}

TEST_F(Controller, ConcurrentTeardownsDoOneTeardown)
{
    make();
    EXPECT_EQ(startAndWait(), "");
    auto phone = joinedPhone();
    log::Capture log;
    // Two threads ask for the teardown with different arguments. Either may win, so the checks
    // hold for both orders: one begin, one done, one withdrawal.
    std::thread supervisor([&] { controller->stopPipeline(true); });
    controller->stopPipeline(false);
    // Both calls must have returned before the log is counted, or the "done" line might still be
    // on its way.
    supervisor.join();
    EXPECT_EQ(log.count("[Sonvale] stopPipeline: begin"), 1);
    EXPECT_EQ(log.count("[Sonvale] stopPipeline: done"), 1);
    EXPECT_TRUE(phone->waitFor("session_ended"));
    EXPECT_FALSE(controller->isRunning());
    std::lock_guard lock(advert->mutex);
    EXPECT_EQ(advert->stops, 1);
}

TEST_F(Controller, DestroyingAStreamingControllerEndsEverything)
{
    make();
    EXPECT_EQ(startAndWait(), "");
    auto phone = joinedPhone();
    // Read now, because the controller that knows the port is gone after the reset.
    const auto port = controller->lanServerPort();
    controller.reset();
    EXPECT_TRUE(phone->waitFor("session_ended"));
    EXPECT_EQ(events->count("stream_ended"), 0) << "destruction records no stream_ended";
    {
        std::lock_guard lock(advert->mutex);
        EXPECT_EQ(advert->stops, 1);
    }
    // Unlike stop(), destruction closes the server, so a new connection to the old port must not
    // open.
    Phone late(port);
    EXPECT_FALSE(late.waitOpen()) << "the LAN server is gone";
}

TEST_F(Controller, RecordingSettingReachesListeners)
{
    host.codec = 2; // Opus 96k: a 299 s repair window
    make();
    EXPECT_EQ(startAndWait(), "");
    auto phone = joinedPhone();
    EXPECT_TRUE(phone->waitFor("\"seconds\":299"));
    // Changes the setting while the stream runs; a phone that joins afterwards must be told.
    controller->setListenersMayRecord(false);
    auto later = joinedPhone();
    EXPECT_TRUE(later->waitFor("\"disableRecording\":true"));
    controller->stop();

    // Every start reads the host's setting afresh: recording off keeps no history.
    host.recordingDisabled = true;
    EXPECT_EQ(startAndWait(), "");
    auto third = joinedPhone();
    // Keys are sorted: no "repair" between "name" and "sessionId".
    EXPECT_TRUE(third->waitFor("\"disableRecording\":true,\"name\":\"Mix\",\"sessionId\""))
        << "no repair offer without a history";
}

// One phone talks back: request, a frame, end; all reach the host's receiver
// under the one LAN listener id, and nothing does once the host is gone.
TEST_F(Controller, LanTalkbackReachesTheHostWhileAttached)
{
    make();
    EXPECT_EQ(startAndWait(), "");
    // Permission is granted before the phone asks, and the request below is accepted on the
    // strength of it.
    controller->broadcastTalkbackAllowed(true);
    auto phone = joinedPhone();
    phone->send(R"({"type":"talkback_request"})");
    ASSERT_TRUE(phone->waitFor("\"accept\":true"));

    // The header is 22 bytes with its numbers in big-endian order: 0x0000BB80 is 48000. The last
    // field announces 40 bytes of payload, which is ten 32-bit samples.
    std::vector<rtc::byte> frame = {rtc::byte{1}, rtc::byte{0x80}, rtc::byte{1}, rtc::byte{1},
                                    rtc::byte{0},  rtc::byte{32},   // bits per sample
                                    rtc::byte{0},  rtc::byte{0},    rtc::byte{0xBB}, rtc::byte{0x80}, // 48000
                                    rtc::byte{0},  rtc::byte{0},    rtc::byte{0},    rtc::byte{7},    // sequence
                                    rtc::byte{0},  rtc::byte{0},    rtc::byte{0},    rtc::byte{0},    // timestamp
                                    rtc::byte{0},  rtc::byte{0},    rtc::byte{0},    rtc::byte{40}};  // payload
    // 22 header bytes and 40 zero bytes of payload make 62, the size the host must report. Any
    // other length would disagree with the header's payload field.
    frame.resize(62, rtc::byte{0});
    phone->ws->send(frame.data(), frame.size());
    // The frame crosses the socket on other threads, so the test polls until the host has it
    // before it ends the talkback.
    EXPECT_TRUE(eventually([&] { return host.frames().size() == 1; }));
    phone->send(R"({"type":"talkback_end"})");
    EXPECT_TRUE(eventually([&] { return host.ends().size() == 1; }));
    EXPECT_EQ(host.requests(), std::vector<std::string>{"lan-listener"});
    EXPECT_EQ(host.ends(), std::vector<std::string>{"lan-listener"});
    EXPECT_EQ(host.frames(), std::vector<std::size_t>{62});
    EXPECT_EQ(host.frameHolders(), std::vector<std::string>{"lan-listener"}) << "played only while the LAN holds the slot";

    controller->detachHost();
    phone->send(R"({"type":"talkback_request"})");
    EXPECT_TRUE(phone->waitFor("\"accept\":false")) << "a parked controller refuses";
    // The count stays at one: the refusal was given without asking the detached host.
    EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(Controller, MirrorFollowsTheHostBinding)
{
    make();
    // Before any start a positive count records nothing.
    controller->setListeners(3);
    EXPECT_EQ(events->count("stream_connected"), 0);
    // The host still gets the number; only the event depends on a stream having been started.
    EXPECT_EQ(host.listeners.load(), 3);
    controller->setListeners(0);

    controller->broadcastTalkbackAllowed(true);
    EXPECT_FALSE(host.talkbackAllowed.load()) << "only attachHost copies the permission";
    // The controller grants the request from its own copy of the permission, although the host's
    // flag is still false.
    EXPECT_TRUE(controller->tbRequest("relay-1"));

    controller->detachHost();
    EXPECT_FALSE(controller->isAttached());
    EXPECT_FALSE(controller->tbRequest("relay-1")) << "a parked controller refuses talkback";
    // The setters still update the controller while no host is attached. These values are what the
    // next host receives.
    controller->setError(1, "no answer in 15 s");
    controller->setState(4);
    controller->setListeners(2);
    controller->setBonjour(true);
    EXPECT_EQ(host.state.load(), 0) << "nothing is mirrored while detached";

    FakeHost adopter;
    controller->attachHost(&adopter);
    EXPECT_EQ(adopter.state.load(), 4);
    EXPECT_EQ(adopter.errorCode(), 1);
    EXPECT_EQ(adopter.errorDetail(), "no answer in 15 s");
    EXPECT_EQ(adopter.listeners.load(), 2);
    EXPECT_TRUE(adopter.discoveryFailed.load());
    // The permission was given before the detach, so it is kept across the change of host like the
    // other values.
    EXPECT_TRUE(adopter.talkbackAllowed.load());
    // By the time a host sees state 4, its error code, detail and listener count are already in
    // place. Writing the state earlier would let it react to a failure with stale details.
    EXPECT_EQ(adopter.states(), std::vector<int>{4}) << "the state comes last, once";
}

} // namespace
} // namespace sonvale::testing
