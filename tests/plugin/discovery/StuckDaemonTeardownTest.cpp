// The host's teardown of a Wi-Fi stream beside daemons that hold the
// advertiser's request: one whose listener never accepts (its backlog full,
// which any local user can arrange on the world-writable socket), one that
// accepts and never answers, one that answers the hello and then nothing,
// and one that registers and then answers nothing more. Releasing the
// stream's controller gives the advertiser's calls up as the exit does: it
// ends at once, not when the daemon answers (it took up to the daemon call's
// 10 s and the prewarm's 1 s while it waited).
#include "plugin/discovery/BonjourAdvertiser.h"
#include "plugin/discovery/DaemonSocket.h"
#include "platform/IpcSocket.h"
#include "platform/Log.h"
#include "tests/plugin/discovery/FakeDaemon.h"
#include "tests/plugin/stream/StreamTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <unistd.h>

using namespace sonvale;
using namespace std::chrono_literals;

namespace {

// Well below the daemon's 10 s reply limit: a teardown that waited for it shows.
constexpr auto kPrompt = 2s;

enum class Daemon { backlogFull, mute, quietAfterHello, quietAfterRegister };

} // namespace

TEST(StuckDaemon, ReleasingTheStreamsControllerNeverWaitsForTheDaemon)
{
    if (::geteuid() != 0)
        GTEST_FAIL() << "the daemon client accepts only root's daemon: run as root (CI does)";
    const struct {
        const char* what;
        Daemon daemon;
        const char* held; // the request the daemon holds at the release
        const char* logged;
    } cases[] = {
        {"backlog full", Daemon::backlogFull, nullptr, "hello: abandoned, its owner is gone"},
        {"mute", Daemon::mute, "hello", "hello: abandoned, its owner is gone"},
        {"quiet after hello", Daemon::quietAfterHello, "register", "register: abandoned, its owner is gone"},
        {"quiet after register", Daemon::quietAfterRegister, "register",
         "[Sonvale] Bonjour: discoveryd unregister abandoned, its connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sonvale::testing::TempDir dir;
        const std::string socketPath = dir.file("discoveryd.sock");
        const std::string unit = dir.file("sonvale-discoveryd.socket");
        std::ofstream(unit) << "[Socket]\n";
        std::optional<sonvale::testing::FakeDaemon> fake;
        std::optional<int> listener, pending;
        if (c.daemon == Daemon::backlogFull) {
            ipc::ListenOptions options;
            options.backlog = 0;
            auto made = ipc::listenOnPath(socketPath, options);
            ASSERT_TRUE(made) << made.error().text;
            listener = *made;
            auto taken = ipc::connectToPath(socketPath, 1s); // takes the one backlog slot
            ASSERT_TRUE(taken) << taken.error().text;
            pending = *taken;
        } else {
            const Daemon d = c.daemon;
            fake.emplace(socketPath, [d](const std::string& op, const ipc::Dictionary&) {
                const bool answers = (d == Daemon::quietAfterHello && op == "hello") ||
                                     (d == Daemon::quietAfterRegister && (op == "hello" || op == "register"));
                return answers ? sonvale::testing::accept() : sonvale::testing::answerOf(sonvale::testing::Answer::silent);
            });
        }
        discoveryd::setDaemonPathsForTesting(socketPath, unit);

        log::Capture log;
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
            if (c.held != nullptr) {
                const std::string held = c.held;
                // The daemon holds the advertiser's request now.
                (void)sonvale::testing::eventually([&] {
                    const auto ops = fake->ops();
                    return std::count(ops.begin(), ops.end(), held) > 0;
                }, 10s);
            } else {
                std::this_thread::sleep_for(200ms); // the connect is waiting
            }
            const auto began = std::chrono::steady_clock::now();
            controller.reset();
            teardown = std::chrono::steady_clock::now() - began;
            done = true;
        });
        const bool inTime = sonvale::testing::eventually([&] { return done.load(); }, 60s);
        if (listener)
            ::close(*listener); // frees a connect that would wait for good
        host.join();
        if (pending)
            ::close(*pending);
        fake.reset();
        discoveryd::setDaemonPathsForTesting({}, {});
        ASSERT_TRUE(inTime) << "the teardown waited for a daemon that never answers";
        EXPECT_TRUE(streamed.load());
        EXPECT_LT(teardown, kPrompt);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_FALSE(log.contains("[Sonvale] Bonjour: discoveryd deregistered")) << "nothing answered the unregister";
        EXPECT_FALSE(log.contains("advertising in-process")) << "nothing is published while it goes";
    }
}
