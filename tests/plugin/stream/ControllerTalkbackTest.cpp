// Talkback from the stream controller into a real receiver: a LAN phone on
// loopback through the LAN server's hooks, and the relay client's entry
// points, whose frames carry no sender.
#include "plugin/stream/StreamController.h"
#include "plugin/talkback/TalkbackReceiver.h"
#include "tests/core/lan/TestPhone.h"
#include "tests/plugin/stream/StreamTestKit.h"
#include "tests/plugin/talkback/TalkbackFrames.h"

#include <gtest/gtest.h>

namespace sonvale::testing {
namespace {

// The processor's talkback side: a host that hands talkback to a receiver.
class ReceiverHost : public FakeHost {
public:
    void mirrorTalkbackAllowed(bool allowed) override { receiver.setTalkbackAllowed(allowed); }
    bool handleTalkbackRequest(const std::string& id) override { return receiver.handleTalkbackRequest(id); }
    void handleTalkbackEnded(const std::string& id) override { receiver.handleTalkbackEnded(id); }
    void pushUpstreamFrame(const std::string& holderId, const std::uint8_t* data, std::size_t length) override
    {
        receiver.pushUpstreamFrameFrom(holderId, data, length);
    }
    TalkbackReceiver receiver;
};

class ControllerTalkback : public ::testing::Test {
protected:
    ControllerTalkback()
    {
        StreamServices services;
        services.postToMessageThread = messages.poster();
        services.lanBindAddress = "127.0.0.1";
        controller = std::make_unique<StreamController>(&host, std::move(services));
        // The permission reaches the receiver through attachHost only.
        controller->broadcastTalkbackAllowed(true);
        controller->attachHost(&host);
    }
    // Samples a relay frame added to the ring.
    std::uint64_t relayPush(const Bytes& frame)
    {
        const auto before = queued();
        controller->tbPush(frame.data(), frame.size());
        return queued() - before;
    }
    std::uint64_t queued() const { return host.receiver.queuedSamples(); }

    ReceiverHost host;
    MessageQueue messages;
    std::unique_ptr<StreamController> controller;
    OpusTone opus{48000, 440, 0.2};
};

TEST_F(ControllerTalkback, RelayFramesPlayOnlyForTheGrantedRelayListener)
{
    const auto frame = opus.nextFrame();
    EXPECT_EQ(relayPush(frame), 0u) << "no relay listener was granted";

    ASSERT_TRUE(controller->tbRequest("L1"));
    EXPECT_EQ(host.receiver.activeClient(), "relay:L1");
    EXPECT_EQ(relayPush(frame), 960u);

    EXPECT_FALSE(controller->tbRequest("L2")) << "busy";
    controller->tbEnded("L2");
    EXPECT_TRUE(host.receiver.isSlotActive()) << "another listener's end changes nothing";

    // The watchdog frees the slot: later relay frames are dropped even though
    // the relay never said the talkback ended.
    host.receiver.clearActiveSlot();
    EXPECT_EQ(relayPush(frame), 0u);

    ASSERT_TRUE(controller->tbRequest("L2"));
    EXPECT_EQ(relayPush(frame), 960u);
    controller->tbEnded("");
    EXPECT_FALSE(host.receiver.isSlotActive()) << "an empty id ends the relay listener's talkback";
    EXPECT_EQ(relayPush(frame), 0u);

    // Parked: requests refused, frames dropped.
    ASSERT_TRUE(controller->tbRequest("L3"));
    controller->detachHost();
    EXPECT_FALSE(controller->tbRequest("L3"));
    EXPECT_EQ(relayPush(frame), 0u);
    controller->attachHost(&host);
    EXPECT_EQ(relayPush(frame), 960u) << "attached again, L3 still holds the slot";
}

// A LAN phone talks: its Opus frames play. Meanwhile relay frames cannot
// ride on the LAN's slot, and the relay cannot end it or take its id.
TEST_F(ControllerTalkback, LanPhoneTalksAndTheRelayCannotSpeakForIt)
{
    controller->startAsync("Mix", "", false, "", [](const std::string&) {});
    ASSERT_TRUE(messages.runOne());
    ASSERT_EQ(controller->connectionState(), 3);
    Phone phone(controller->lanServerPort());
    ASSERT_TRUE(phone.waitOpen());
    ASSERT_TRUE(phone.join());
    phone.send(R"({"type":"talkback_request"})");
    ASSERT_TRUE(phone.waitFor("\"accept\":true"));
    EXPECT_EQ(host.receiver.activeClient(), "lan-listener");

    for (int i = 0; i < 10; ++i) {
        const auto frame = opus.nextFrame();
        phone.ws->send(reinterpret_cast<const rtc::byte*>(frame.data()), frame.size());
    }
    ASSERT_TRUE(eventually([&] { return queued() == 9600; })) << queued();

    // The levelled tone comes out of the pull.
    std::vector<float> out(4800);
    EXPECT_EQ(host.receiver.pullSamples(out.data(), 4800), 4800);
    float peak = 0;
    for (float v : out)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);

    EXPECT_EQ(relayPush(opus.nextFrame()), 0u);
    controller->tbEnded("");
    controller->tbEnded("lan-listener");
    EXPECT_FALSE(controller->tbRequest("lan-listener")) << "the slot is the LAN's";
    EXPECT_EQ(host.receiver.activeClient(), "lan-listener");

    // The phone's end reaches the receiver through the server's hook.
    phone.send(R"({"type":"talkback_end"})");
    ASSERT_TRUE(eventually([&] { return !host.receiver.isSlotActive(); }));
    controller->stop();
}

} // namespace
} // namespace sonvale::testing
