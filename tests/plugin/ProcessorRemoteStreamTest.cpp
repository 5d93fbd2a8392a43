// A headless processor streaming Remote to a wss fake relay named by the
// test host's override (SONVALE_RELAY_URL, SONVALE_RELAY_CA_FILE), with a CA
// made at test time: the address and the trust change, verification does not.
#include "platform/Log.h"
#include "plugin/PluginProcessor.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamController.h"
#include "tests/core/websocket/TestCertificates.h"
#include "tests/plugin/TempHome.h"
#include "tests/plugin/relay/FakeRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls about every 5 ms and gives up after 15 s. The condition is tested before the clock, so one
// that already holds returns at once. The calling thread only sleeps and dispatches no JUCE
// messages, so whatever is waited for must come about on another thread.
bool eventually(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each test gets its own CA, relay and home directory. The processor is made later by
// makeProcessor, so a test can script the relay or pick the trusted CA first.
class ProcessorRemote : public ::testing::Test {
protected:
    // Call it once per test: assigning a new thread to audio while the first is still joinable
    // would end the process. The environment variables are set before the processor is constructed
    // and stay set until the fixture's destructor.
    void makeProcessor(const std::string& trustedPem)
    {
        // mkstemp writes the unique name over the X's, so this has to be a writable array.
        char path[] = "/tmp/relay-ca-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        caFile = path;
        // The temporary stream closes at the end of this statement, so the PEM is on disk before
        // the processor is made.
        std::ofstream(caFile) << trustedPem;
        ::setenv("SONVALE_RELAY_URL", relay.url().c_str(), 1);
        ::setenv("SONVALE_RELAY_CA_FILE", caFile.c_str(), 1);
        p = std::make_unique<SonvaleProcessor>();
        p->setRateAndBufferSizeDetails(48000, 480);
        p->prepareToPlay(48000, 480);
        audio = std::thread([this] {
            juce::AudioBuffer<float> block(2, 480);
            juce::MidiBuffer midi;
            auto next = std::chrono::steady_clock::now();
            // The running sample count keeps the tone's phase continuous across blocks: 1 kHz at
            // 48000 is 48 samples a period, so a block of 480 holds ten whole periods.
            for (long long done = 0; playing.load(); done += 480) {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 480; ++i)
                        block.setSample(c, i, static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 *
                                                                                static_cast<double>(done + i) / 48000)));
                p->processBlock(block, midi);
                // 480 samples at 48000 last 10 ms. Stepping an absolute deadline keeps the time
                // spent in processBlock from adding up as drift.
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~ProcessorRemote() override
    {
        // Does nothing more if the test already closed the instance: the thread is no longer
        // joinable and the pointer is null.
        destroy();
        SessionRegistry::instance().resetForTesting();
        ::unsetenv("SONVALE_RELAY_URL");
        ::unsetenv("SONVALE_RELAY_CA_FILE");
        if (!caFile.empty())
            std::remove(caFile.c_str());
    }
    // The host closes the instance.
    void destroy()
    {
        // The audio thread calls through p, so it must be joined before p is reset.
        playing.store(false);
        if (audio.joinable())
            audio.join();
        p.reset();
    }
    void startRemote()
    {
        p->getController()->startAsync("Mix", "", true, p->relayUrl.toStdString(), nullptr);
    }

    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    // Declaration order matters from here: the CA issues the identity, and the relay is built from
    // that identity's certificate and key.
    wstest::TestCa ca{"Relay Test CA"};
    wstest::IssuedCertificate identity = ca.issue({"IP:127.0.0.1"});
    relaytest::FakeRelay relay{{identity.certificatePem, identity.privateKeyPem, 0}};
    std::string caFile;
    std::unique_ptr<SonvaleProcessor> p;
    std::atomic<bool> playing{true};
    std::thread audio;
};

TEST_F(ProcessorRemote, StreamsToTheRelayTheTestHostNames)
{
    makeProcessor(ca.certificatePem());
    EXPECT_EQ(p->relayUrl.toStdString(), relay.url());
    startRemote();
    ASSERT_TRUE(eventually([&] { return p->connectionState.load() == SonvaleProcessor::streaming; }))
        << p->getErrorMessage();
    ASSERT_TRUE(eventually([&] { return relay.state()["frames"].get<int>() >= 25; }));
    EXPECT_EQ(relay.state()["frameProblems"], nlohmann::json::array());
    EXPECT_TRUE(eventually([&] { return p->getController()->activePairingCode().size() == 6; }));
    p->getController()->stop();
    EXPECT_TRUE(eventually([&] { return relay.count("leave_session") == 1; }));
    EXPECT_EQ(p->connectionState.load(), SonvaleProcessor::idle);
}

TEST_F(ProcessorRemote, AnotherCaDoesNotMakeTheRelayTrusted)
{
    wstest::TestCa other("Other CA");
    makeProcessor(other.certificatePem());
    startRemote();
    ASSERT_TRUE(eventually([&] { return p->connectionState.load() == SonvaleProcessor::error; }));
    // The relay's certificate comes from the fixture's CA while the processor was given the other
    // one, so the connection fails in TLS, before a create_session can be sent.
    EXPECT_EQ(p->streamError.load(), SonvaleProcessor::relayUnreachable);
    EXPECT_NE(p->getErrorMessage().indexOf("TLS"), -1) << p->getErrorMessage();
    EXPECT_EQ(relay.count("create_session"), 0);
}

// The host closes the instance while its start waits for a relay that never
// answers: the start is cut short, nothing is parked, the socket goes.
TEST_F(ProcessorRemote, DestroyedWhileItsStartWaitsOnASilentRelay)
{
    relay.on("create_session", nlohmann::json::array({{{"silent", true}}}), -1);
    makeProcessor(ca.certificatePem());
    startRemote();
    // Once the relay has counted the request, the start is known to be waiting for its answer, so
    // destroy() lands in the middle of it.
    ASSERT_TRUE(eventually([&] { return relay.count("create_session") == 1; }));
    ASSERT_TRUE(p->getController()->isStarting());
    destroy();
    EXPECT_EQ(SessionRegistry::instance().parkedCount(), 0u) << "a start is not a stream";
    EXPECT_TRUE(eventually([&] { return relay.state()["open"] == 0; }));
}

// The relay drops and then stays silent, so the stop (on the message thread,
// as the editor calls it) waits for the reconnect in progress; the host closes
// the instance from its own thread meanwhile. Both return; nothing is left.
TEST_F(ProcessorRemote, DestroyedWhileItsStopWaitsOnASilentRelay)
{
    makeProcessor(ca.certificatePem());
    startRemote();
    ASSERT_TRUE(eventually([&] { return p->connectionState.load() == SonvaleProcessor::streaming; }))
        << p->getErrorMessage();
    // Set only after streaming began, as a silent create_session would have stalled the first
    // start, and before the close, so that the reconnect meets the silence.
    relay.on("resume_session", nlohmann::json::array({{{"silent", true}}}), -1);
    relay.on("create_session", nlohmann::json::array({{{"silent", true}}}), -1);
    relay.command({{"cmd", "close"}, {"code", 1001}});
    ASSERT_TRUE(eventually([&] { return relay.count("resume_session") >= 1; })) << "reconnecting";

    sonvale::log::Capture log;
    // Fetched while p is still set, because the host thread resets p.
    auto* engine = p->getController();
    std::thread stopper([engine] { engine->stop(); });
    ASSERT_TRUE(eventually([&] { return log.contains("[Sonvale] stop()"); })) << "the stop holds the controller";
    std::thread host([this] { destroy(); });
    host.join();
    stopper.join();
    EXPECT_TRUE(eventually([&] { return relay.state()["open"] == 0; }));
    SessionRegistry::instance().flushAll();
    EXPECT_EQ(SessionRegistry::instance().parkedCount(), 0u);
}

} // namespace
