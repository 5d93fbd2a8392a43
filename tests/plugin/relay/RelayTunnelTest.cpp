// A Remote stream through the companion service's tunnel: the fake service
// on a Unix socket registers the tunnel and serves it as a CONNECT proxy on
// 127.0.0.1 that wants the right credential; the relay is the fake relay.
#include "platform/Log.h"
#include "plugin/net/NetworkServiceFlag.h"
#include "tests/plugin/net/FakeService.h"
#include "tests/plugin/net/ProxyEnvironment.h"
#include "tests/plugin/relay/RelayTestKit.h"

namespace sonvale::testing {
namespace {

using relaytest::FakeRelay;

const std::uint8_t kValue[32] = {0x5a, 0x11, 0xc3};

class RelayTunnel : public RelayFixture {
protected:
    void SetUp() override
    {
        netsvcflag::setTestPlatformFactory([this] { return service.makePlatform(); });
    }
    void TearDown() override
    {
        RelayFixture::TearDown();
        // Waits for the shared tunnel's path to be released.
        netsvcflag::setTestPlatformFactory(nullptr);
        netsvcflag::setTestRemoteOverride(-1);
    }
    nettest::ProxyEnvironment environment;
    netsvc::testing::FakeService service{false};
};

TEST_F(RelayTunnel, AlwaysModeStreamsThroughTheServiceTunnel)
{
    FakeRelay relay;
    service.openTunnelProxy(kValue);
    netsvcflag::setTestRemoteOverride(2);
    make();
    playAudio();
    log::Capture log;
    startRemote(relay.url());
    ASSERT_EQ(controller->connectionState(), 3);
    EXPECT_EQ(service.tunnelsRelayed(), 1);
    EXPECT_EQ(service.tunnelsRefused(), 0);
    EXPECT_TRUE(log.contains("[Sonvale] netsvc: remote tunnel ready (mode always)"));
    EXPECT_TRUE(log.contains("[Sonvale] relay: via Sonvale Connect tunnel"));
    ASSERT_TRUE(eventually([&] { return relay.state()["frames"].get<int>() >= 50; }));
    EXPECT_EQ(relay.received("create_session").size(), 1u);
    controller->stop();
    EXPECT_EQ(controller->connectionState(), 0);
    ASSERT_TRUE(eventually([&] { return relay.state()["open"] == 0; }));
    // The tunnel value never reaches the log.
    for (const auto& entry : log.entries())
        EXPECT_EQ(entry.line.find("5a11c3"), std::string::npos) << entry.line;
}

TEST_F(RelayTunnel, AWrongCredentialGets407AndTheStreamGoesDirect)
{
    FakeRelay relay;
    const std::uint16_t port = service.openTunnelProxy(kValue);
    const std::uint8_t other[32] = {0x01};
    service.setTunnel(port, other); // the plug-in is given a value the proxy does not take
    netsvcflag::setTestRemoteOverride(2);
    make();
    playAudio();
    log::Capture log;
    startRemote(relay.url());
    ASSERT_EQ(controller->connectionState(), 3);
    EXPECT_EQ(service.tunnelsRefused(), 1);
    EXPECT_EQ(service.tunnelsRelayed(), 0);
    EXPECT_TRUE(log.contains("[Sonvale] netsvc: relay connect failed, retrying on the other route"));
    ASSERT_TRUE(eventually([&] { return relay.state()["frames"].get<int>() >= 20; }));
    controller->stop();
}

TEST_F(RelayTunnel, FallbackModeTriesDirectFirst)
{
    FakeRelay relay;
    service.openTunnelProxy(kValue);
    netsvcflag::setTestRemoteOverride(1);
    make();
    playAudio();
    startRemote(relay.url());
    ASSERT_EQ(controller->connectionState(), 3);
    EXPECT_EQ(service.tunnelsRelayed(), 0);
    controller->stop();
}

TEST_F(RelayTunnel, RemoteModeOffNeverOpensTheTunnel)
{
    FakeRelay relay;
    service.openTunnelProxy(kValue);
    make();
    startRemote(relay.url());
    ASSERT_EQ(controller->connectionState(), 3);
    EXPECT_TRUE(service.pipeOpens().empty());
    controller->stop();
}

} // namespace
} // namespace sonvale::testing
