// A running stream survives its plug-in instance: the closing processor parks
// its engine, a new one restoring the same instance id adopts it, and the
// phone on loopback keeps hearing the same stream. Also what happens after
// the grace, while the old instance is still alive, and to claims that come
// from another thread.
#include "plugin/PluginProcessor.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamController.h"
#include "tests/core/lan/TestPhone.h"
#include "tests/plugin/TempHome.h"
#include "tests/plugin/stream/StreamListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <utility>

namespace juce {
// JUCE's own step of its message loop (the plug-in is built without modal loops).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace {

using namespace std::chrono_literals;
using sonvale::Phone;

constexpr double kRate = 48000;
constexpr int kBlock = 480;
constexpr std::int64_t kMs = 1000000;

bool eventually(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A processor with a host audio thread playing a 1 kHz tone in real time.
class Deck {
public:
    Deck() { p->watchdog->stopTimer(); } // ticks come from the test
    explicit Deck(const juce::MemoryBlock& state) : Deck()
    {
        p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        prepare();
    }
    ~Deck() { stopAudio(); }

    void prepare()
    {
        p->setRateAndBufferSizeDetails(kRate, kBlock);
        p->prepareToPlay(kRate, kBlock);
        playing.store(true);
        audio = std::thread([this] { play(); });
    }
    void stopAudio()
    {
        playing.store(false);
        if (audio.joinable())
            audio.join();
    }
    void startStream()
    {
        p->requestResume();
        ASSERT_TRUE(eventually([&] { return p->connectionState.load() == SonvaleProcessor::streaming; }));
    }
    juce::MemoryBlock save()
    {
        juce::MemoryBlock block;
        p->getStateInformation(block);
        return block;
    }
    // The host closes the instance.
    void destroy()
    {
        stopAudio();
        p.reset();
    }
    StreamController* engine() const { return p->getController(); }

    std::unique_ptr<SonvaleProcessor> p = std::make_unique<SonvaleProcessor>();

private:
    void play()
    {
        juce::AudioBuffer<float> block(2, kBlock);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        while (playing.load()) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    block.setSample(c, i, static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 *
                                                                            static_cast<double>(done + i) / kRate)));
            p->processBlock(block, midi);
            done += kBlock;
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
    long long done = 0;
    std::atomic<bool> playing{false};
    std::thread audio;
};

class Adoption : public ::testing::Test {
protected:
    ~Adoption() override { registry.resetForTesting(); }

    std::unique_ptr<Phone> joinedPhone(StreamController* engine)
    {
        auto phone = std::make_unique<Phone>(engine->lanServerPort(), true);
        EXPECT_TRUE(phone->waitOpen());
        EXPECT_TRUE(phone->join());
        return phone;
    }
    void useTestClock()
    {
        registry.setClockForTesting([this] { return now.load(); });
    }
    // What the message loop would run by now (this thread is the message thread).
    void dispatchMessages()
    {
        for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue(true); ++i) {
        }
    }

    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    SessionRegistry& registry = SessionRegistry::instance();
    std::atomic<std::int64_t> now{1000 * kMs};
};

TEST_F(Adoption, ReloadWithinTheGraceKeepsThePhoneOnTheSameStream)
{
    auto a = std::make_unique<Deck>();
    a->prepare();
    a->startStream();
    auto phone = joinedPhone(a->engine());
    ASSERT_TRUE(phone->waitBinaries(20));

    const auto saved = a->save();
    const auto id = a->p->getInstanceId();
    auto* engine = a->engine();
    a->destroy();
    EXPECT_TRUE(registry.isParked(id.toStdString()));

    const int before = phone->binaries.load();
    Deck b(saved);
    EXPECT_EQ(b.engine(), engine) << "adopted, not restarted";
    EXPECT_EQ(b.p->getInstanceId(), id);
    EXPECT_FALSE(registry.isParked(id.toStdString()));
    EXPECT_EQ(b.p->connectionState.load(), SonvaleProcessor::streaming) << "the mirror shows the stream at once";
    EXPECT_EQ(b.p->listenerCount.load(), 1);
    ASSERT_TRUE(phone->waitBinaries(before + 40));

    const auto got = sonvale::testing::decodeFrames(phone->takeBinaries());
    for (std::size_t i = 1; i < got.headers.size(); ++i)
        ASSERT_EQ(got.headers[i].sequence, got.headers[0].sequence + i) << "no gap across the hand-over";
    EXPECT_NEAR(sonvale::testing::measureHz(got.samples, got.channels, got.sampleRate, 4800), 1000.0, 3.0);
    EXPECT_FALSE(phone->received("session_ended")) << "the phone never left";
}

TEST_F(Adoption, ReloadAfterTheGraceStartsANewStreamAtTheFirstTickAfterPrepare)
{
    useTestClock();
    auto a = std::make_unique<Deck>();
    a->prepare();
    a->startStream();
    auto phone = joinedPhone(a->engine());
    const auto saved = a->save();
    const auto id = a->p->getInstanceId();
    a->destroy();

    now.fetch_add(4001 * kMs);
    Deck b;
    b.p->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_EQ(b.p->getInstanceId(), id) << "nothing to adopt: the id is taken";
    EXPECT_TRUE(b.p->resumeRequested.load());
    b.p->watchdog->timerCallback();
    EXPECT_FALSE(b.engine()->isStarting() || b.engine()->isRunning()) << "not before prepareToPlay";

    registry.expireDue(now.load());
    EXPECT_TRUE(phone->waitFor("session_ended")) << "the expired engine ended its stream";

    b.prepare();
    b.p->watchdog->timerCallback();
    EXPECT_FALSE(b.p->resumeRequested.load());
    EXPECT_TRUE(eventually([&] { return b.p->connectionState.load() == SonvaleProcessor::streaming; }));
}

TEST_F(Adoption, AnInstanceStillAliveIsWaitedForNotRobbed)
{
    auto a = std::make_unique<Deck>();
    a->prepare();
    a->startStream();
    auto phone = joinedPhone(a->engine());
    const auto saved = a->save();
    auto* engine = a->engine();

    Deck b(saved);
    const auto ownId = b.p->getInstanceId();
    EXPECT_NE(ownId, a->p->getInstanceId());
    EXPECT_EQ(registry.waiterCount(), 1u);
    EXPECT_EQ(a->engine(), engine) << "the live instance keeps its stream";

    const int before = phone->binaries.load();
    a->destroy();
    EXPECT_EQ(b.engine(), engine) << "handed over as the holder closed";
    EXPECT_EQ(b.p->getInstanceId(), ownId) << "the waiter keeps its own id";
    ASSERT_TRUE(phone->waitBinaries(before + 20));
    EXPECT_FALSE(phone->received("session_ended"));
}

// The new instance's claim lands while the closing one is in its destructor,
// right as its id stops being live: the stream must already be parked there.
TEST_F(Adoption, AClaimAsTheClosingInstanceLetsGoOfItsIdStillAdopts)
{
    auto a = std::make_unique<Deck>();
    a->prepare();
    a->startStream();
    auto phone = joinedPhone(a->engine());
    const auto saved = a->save();
    const auto id = a->p->getInstanceId().toStdString();
    auto* engine = a->engine();

    Deck b;
    b.prepare(); // a resume would start at once
    bool claimed = false;
    registry.setUnregisterHookForTesting([&](const std::string& gone) {
        if (gone != id || std::exchange(claimed, true))
            return;
        b.p->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    });
    a->destroy();
    registry.setUnregisterHookForTesting(nullptr);

    ASSERT_TRUE(claimed);
    EXPECT_EQ(b.engine(), engine) << "adopted, not restarted";
    EXPECT_EQ(b.p->getInstanceId().toStdString(), id);
    EXPECT_EQ(registry.parkedCount(), 0u);
    EXPECT_FALSE(phone->received("session_ended"));
}

TEST_F(Adoption, AWaiterWithItsOwnStreamRefusesTheHandOver)
{
    auto a = std::make_unique<Deck>();
    a->prepare();
    a->startStream();
    auto phone = joinedPhone(a->engine());
    Deck b(a->save());
    b.startStream();
    auto* own = b.engine();

    a->destroy();
    EXPECT_EQ(b.engine(), own);
    EXPECT_TRUE(phone->waitFor("session_ended")) << "the refused engine was destroyed";
    EXPECT_EQ(registry.parkedCount(), 0u);
}

TEST_F(Adoption, AResumeWaitsForTheClaimPostedFromTheHostsThread)
{
    // Linux hosts restore state on their own thread and prepare at once; an
    // autostart must not start a new stream before the claim adopts.
    auto a = std::make_unique<Deck>();
    a->prepare();
    a->startStream();
    auto phone = joinedPhone(a->engine());
    const auto saved = a->save();
    auto* engine = a->engine();
    a->destroy();

    Deck b;
    std::thread([&] { b.p->setStateInformation(saved.getData(), static_cast<int>(saved.getSize())); }).join();
    b.prepare();
    b.p->requestResume();
    EXPECT_FALSE(b.engine()->isStarting() || b.engine()->isRunning()) << "held while the claim is pending";
    dispatchMessages();
    EXPECT_EQ(b.engine(), engine);
    b.p->watchdog->timerCallback();
    EXPECT_FALSE(b.p->resumeRequested.load()) << "dropped: the adopted stream runs";
    EXPECT_EQ(b.engine(), engine);
    EXPECT_FALSE(phone->received("session_ended"));
}

TEST_F(Adoption, ClaimRules)
{
    // The id the processor already has: nothing, not even a resume.
    {
        Deck d;
        d.prepare();
        d.p->claimInstanceId(d.p->getInstanceId(), true);
        EXPECT_FALSE(d.p->resumeRequested.load());
        EXPECT_FALSE(d.engine()->isStarting() || d.engine()->isRunning());
    }
    // Saved while streaming but without an id: the fresh id stays, the stream resumes.
    {
        Deck d;
        d.prepare();
        const auto fresh = d.p->getInstanceId();
        d.p->claimInstanceId("", true);
        EXPECT_EQ(d.p->getInstanceId(), fresh);
        EXPECT_TRUE(eventually([&] { return d.p->connectionState.load() == SonvaleProcessor::streaming; }));
    }
    // Own stream under way: the id is taken only when nobody else holds it, never a resume.
    {
        Deck other;
        Deck d;
        d.prepare();
        d.startStream();
        d.p->claimInstanceId(other.p->getInstanceId(), true);
        EXPECT_NE(d.p->getInstanceId(), other.p->getInstanceId());
        d.p->claimInstanceId("0123456789abcdef0123456789abcdef", true);
        EXPECT_EQ(d.p->getInstanceId(), "0123456789abcdef0123456789abcdef");
        EXPECT_FALSE(d.p->resumeRequested.load());
        EXPECT_TRUE(registry.isLiveElsewhere("0123456789abcdef0123456789abcdef", other.p.get()));
    }
}

TEST_F(Adoption, ClaimsFromTheHostsThreadRunOnTheMessageThreadOrNotAtAll)
{
    const juce::String id = "feedfacefeedfacefeedfacefeedface";
    const std::string xml = "<SonvaleState instanceId=\"" + id.toStdString() + "\"/>";
    juce::MemoryBlock state;
    juce::XmlElement root("SonvaleState");
    root.setAttribute("instanceId", id);
    juce::AudioProcessor::copyXmlToBinary(root, state);

    auto loadFromHostThread = [&](SonvaleProcessor& p) {
        std::thread([&] { p.setStateInformation(state.getData(), static_cast<int>(state.getSize())); }).join();
    };

    {
        Deck d;
        loadFromHostThread(*d.p);
        EXPECT_NE(d.p->getInstanceId(), id) << "posted, not yet run";
        dispatchMessages();
        EXPECT_EQ(d.p->getInstanceId(), id);
    }
    {
        auto d = std::make_unique<Deck>();
        loadFromHostThread(*d->p);
        d->destroy();
        dispatchMessages(); // the posted claim finds its processor gone
        EXPECT_FALSE(registry.isLiveElsewhere(id.toStdString(), nullptr));
    }
}

// Two loads from the host's thread on one instance: the last decides the id
// and the resume, whether the first one's claim has run meanwhile or not.
// A claim the second load replaced once still ran, and a superseded project's
// id and resume request won.
TEST_F(Adoption, TheLastOfTwoLoadsDecidesTheIdAndTheResume)
{
    const juce::String x = "0123456789abcdef0123456789abcdef", z = "fedcba9876543210fedcba9876543210";
    const auto state = [](const juce::String& id, bool streaming) {
        juce::XmlElement root("SonvaleState");
        if (id.isNotEmpty())
            root.setAttribute("instanceId", id);
        root.setAttribute("wasStreaming", streaming ? 1 : 0);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary(root, block);
        return block;
    };
    struct Row {
        const char* what;
        juce::String second; // the second load's id; it was not streaming
        bool firstClaimRan;  // before the second load
        juce::String id;     // at the end; empty: the instance's own from before the loads
    };
    const Row rows[] = {
        {"no id, the first claim pending", "", false, ""},
        {"no id, the first claim run", "", true, x},
        {"another id, the first claim pending", z, false, z},
        {"another id, the first claim run", z, true, z},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Deck d;
        const auto own = d.p->getInstanceId();
        const auto load = [&](const juce::MemoryBlock& block) {
            std::thread([&] { d.p->setStateInformation(block.getData(), static_cast<int>(block.getSize())); }).join();
        };
        load(state(x, true));
        if (r.firstClaimRan)
            dispatchMessages();
        load(state(r.second, false));
        dispatchMessages();

        const auto expected = r.id.isEmpty() ? own : r.id;
        EXPECT_EQ(d.p->getInstanceId(), expected);
        EXPECT_FALSE(d.p->resumeRequested.load());
        const auto saved = d.save();
        const auto xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
        ASSERT_NE(xml, nullptr);
        EXPECT_EQ(xml->getStringAttribute("instanceId"), expected);
        EXPECT_EQ(xml->getStringAttribute("wasStreaming"), "0");
        d.prepare();
        d.p->watchdog->timerCallback();
        EXPECT_FALSE(d.engine()->isStarting() || d.engine()->isRunning()) << "no stream follows the replaced load";
    }
}

} // namespace
