// The host's teardown beside a daemon socket whose listener never accepts
// (its backlog full, which any local user can arrange on the world-writable
// socket): a Wi-Fi stream's controller is destroyed within the daemon call's
// 10 s bound and the prewarm's 1 s, not when the listener accepts.
#include "plugin/discovery/BonjourAdvertiser.h"
#include "plugin/discovery/DaemonSocket.h"
#include "platform/IpcSocket.h"
#include "tests/plugin/stream/StreamTestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace sonvale;
using namespace std::chrono_literals;

TEST(StuckDaemon, TheStreamControllersTeardownEndsWithinTheBound)
{
    if (::geteuid() != 0)
        GTEST_FAIL() << "the daemon client accepts only root's daemon: run as root (CI does)";
    char folder[] = "/tmp/sonvale-stuck-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string socketPath = std::string(folder) + "/discoveryd.sock";
    const std::string unit = std::string(folder) + "/sonvale-discoveryd.socket";
    std::ofstream(unit) << "[Socket]\n";
    ipc::ListenOptions options;
    options.backlog = 0;
    auto listener = ipc::listenOnPath(socketPath, options);
    ASSERT_TRUE(listener) << listener.error().text;
    auto pending = ipc::connectToPath(socketPath, 1s); // takes the one backlog slot
    ASSERT_TRUE(pending) << pending.error().text;
    discoveryd::setDaemonPathsForTesting(socketPath, unit);

    std::atomic<bool> streamed{false};
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration teardown{};
    std::thread host([&] {
        sonvale::testing::FakeHost fakeHost;
        StreamServices services;
        auto advertiser = std::make_unique<BonjourAdvertiser>();
        // The fallback stays in this test: no avahi of the machine is asked.
        advertiser->setInProcessRegisterForTesting([] { return 0; });
        services.advertiser = std::move(advertiser);
        auto controller = std::make_unique<StreamController>(&fakeHost, std::move(services));
        controller->startAsync("Mix", "", false, "", nullptr);
        streamed = sonvale::testing::eventually([&] { return fakeHost.state.load() == 3; }, 30s);
        const auto began = std::chrono::steady_clock::now();
        controller.reset();
        teardown = std::chrono::steady_clock::now() - began;
        done = true;
    });
    const bool inTime = sonvale::testing::eventually([&] { return done.load(); }, 60s);
    ::close(*listener); // frees a connect that would wait for good
    host.join();
    ::close(*pending);
    discoveryd::setDaemonPathsForTesting({}, {});
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(inTime) << "the teardown waited for an accept that never comes";
    EXPECT_TRUE(streamed.load());
    EXPECT_LT(teardown, 12s);
}
