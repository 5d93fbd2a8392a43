// Time from a relay drop to audio flowing again, over 20 drops of one Remote
// stream against the fake relay on loopback: from the relay closing the
// connection to the first audio frame on the new one. The supervisor runs
// its production schedule, so each figure holds the jittered first delay
// (1000 ms x [0.8, 1.2)). The baseline is each drop's own chosen wait,
// measured from the supervisor's log lines ("connection lost" to "attempt
// 1/", polled every millisecond): the ratio shows what the reconnect adds on
// top of the wait it chose. Median and 99th percentile (nearest rank: the
// largest of 20), ratios per drop.
#include "bench/plugin/stream/BenchStreamHost.h"
#include "plugin/engine/HostRing.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamHost.h"
#include "bench/BenchReport.h"
#include "platform/Log.h"
#include "tests/plugin/relay/FakeRelay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kDrops = 20;
constexpr double kFirstDelayMs = 1000.0;

using Host = sonvale::bench::StreamBenchHost;

// Plays a tone into the ring in real time until told to stop.
void play(Host& host, const std::atomic<bool>& playing)
{
    std::vector<float> left(960), right(960);
    const float* channels[] = {left.data(), right.data()};
    auto next = Clock::now();
    long n = 0;
    while (playing.load()) {
        for (int i = 0; i < 960; ++i, ++n)
            left[i] = right[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * n / 48000.0));
        host.ring.write(channels, 2, 2, 960, false, false);
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
}

int framesOn(relaytest::FakeRelay& relay, int conn)
{
    return relay.state()["framesByConn"].value(std::to_string(conn), 0);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int fail(const char* what)
{
    std::fprintf(stderr, "bench failed: %s\n", what);
    return 1;
}

} // namespace

int main()
{
    relaytest::FakeRelay relay;
    Host host;
    std::atomic<bool> playing{true};
    std::thread player([&] { play(host, playing); });
    struct Stop {
        std::atomic<bool>& playing;
        std::thread& player;
        ~Stop()
        {
            playing.store(false);
            player.join();
        }
    } stopPlayer{playing, player};

    sonvale::StreamServices services; // production waits
    StreamController controller(&host, std::move(services));
    controller.startAsync("Bench", "", true, relay.url(), nullptr);
    if (!waitFor([&] { return controller.connectionState() == 3 && framesOn(relay, 1) > 0; }, 20s))
        return fail("the stream did not start");

    sonvale::log::Capture log;
    std::vector<double> ms, waits, ratios;
    for (int i = 0; i < kDrops; ++i) {
        const int conn = i + 2;
        log.clear();
        const auto dropped = Clock::now();
        relay.command({{"cmd", i % 2 == 0 ? "close" : "reset"}, {"code", 1001}});
        std::optional<Clock::time_point> lost, attempted;
        const auto end = dropped + 30s;
        while (framesOn(relay, conn) == 0) {
            if (Clock::now() > end)
                return fail("audio did not come back");
            if (!lost && log.contains("relay supervisor: connection lost"))
                lost = Clock::now();
            if (lost && !attempted && log.contains("relay supervisor: attempt 1/"))
                attempted = Clock::now();
            std::this_thread::sleep_for(1ms);
        }
        if (!lost || !attempted)
            return fail("the supervisor's log lines were not seen");
        const double total = std::chrono::duration<double, std::milli>(Clock::now() - dropped).count();
        const double wait = std::chrono::duration<double, std::milli>(*attempted - *lost).count();
        ms.push_back(total);
        waits.push_back(wait);
        ratios.push_back(total / wait);
    }
    controller.stop();

    std::fprintf(stderr, "relay drop to audio again (%d drops, first delay %.0f ms x [0.8, 1.2)); baseline: each "
                 "drop's own chosen wait\n", kDrops, kFirstDelayMs);
    sonvale::bench::pairedFigure("relay_drop_to_audio_median", ms, waits, "ms");
    sonvale::bench::figure("relay_drop_to_audio_p99", sonvale::bench::quantile(ms, 0.99), "ms",
                           sonvale::bench::quantile(ratios, 0.99), ratios);
    return 0;
}
