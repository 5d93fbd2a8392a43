#pragma once
// A stream controller wired to the fake relay: the host, events and message
// thread of the stream tests, relay waits shortened through the timing seam
// and a clock the test moves.
#include "plugin/stream/StreamController.h"
#include "tests/plugin/relay/FakeRelay.h"
#include "tests/plugin/stream/StreamTestKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace sonvale::testing {

// Waits short enough for a test, long enough for a loaded machine.
inline RelayTiming fastTiming()
{
    RelayTiming t;
    t.sessionWaitMs = 5000;
    t.codeWaitMs = 1500;
    t.codeResendMs = 100;
    t.reconnectScheduleMs = {20, 20, 20, 20, 20, 20, 20};
    t.slowRetryMs = 50;
    return t;
}

class RelayFixture : public ::testing::Test {
public:
    void make(const std::string& extraCa = "")
    {
        StreamServices services;
        services.advertiser = std::make_unique<RecordingAdvertiser>(advert);
        services.events = events;
        services.clientDescriptor = clientDescriptor;
        services.postToMessageThread = messages.poster();
        services.relayTiming = timing;
        services.relayExtraCaPem = extraCa;
        services.relaySendBufferBytes = sendBufferBytes;
        services.clockMs = [this] { return fakeNowMs.load(); };
        services.onServicePath = [this] { return viaService.load(); };
        services.makeSessionToken = tokenSource;
        controller = std::make_unique<StreamController>(&host, std::move(services));
    }
    // startAsync on the relay, then runs its callback here; the share code.
    std::string startRemote(const std::string& url)
    {
        std::optional<std::string> code;
        controller->startAsync("Mix", "", true, url, [&](const std::string& c) { code = c; });
        EXPECT_TRUE(messages.runOne()) << "the callback was posted";
        return code.value_or("<none>");
    }
    // Audio for the pipeline, until the test ends.
    void playAudio()
    {
        player = std::thread([this] {
            while (playing.load())
                host.playTone(440, 0.2);
        });
    }
    void TearDown() override
    {
        playing.store(false);
        if (player.joinable())
            player.join();
        controller.reset();
    }
    bool waitState(int state, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return eventually([&] { return controller->connectionState() == state; }, limit);
    }

    FakeHost host;
    std::shared_ptr<RecordingAdvertiser::Record> advert = std::make_shared<RecordingAdvertiser::Record>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    // The relay's "client" descriptor; empty: the controller's plain one.
    std::function<nlohmann::json()> clientDescriptor;
    MessageQueue messages;
    RelayTiming timing = fastTiming();
    std::atomic<std::int64_t> fakeNowMs{1000000};
    std::atomic<bool> viaService{false};
    int sendBufferBytes = 0;
    std::function<std::optional<std::string>()> tokenSource; // empty: the random device
    std::unique_ptr<StreamController> controller;
    std::atomic<bool> playing{true};
    std::thread player;
};

} // namespace sonvale::testing
