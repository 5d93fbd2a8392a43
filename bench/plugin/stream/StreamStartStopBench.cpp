// Starting and stopping a Wi-Fi stream, as a joined phone sees it, over 20
// streams on one controller:
//   start: from startAsync to the first audio frame at the phone;
//   stop:  from stop() to the phone's session_ended.
// Audio plays in real time into the host ring, so the first frame cannot come
// earlier than one 20 ms frame after the start: that frame is the start's
// baseline. Stop times are against a baseline taken in the same run,
// interleaved stop by stop (which goes first alternates): a bare LAN server
// ending its session for one phone. Median and 99th percentile (nearest
// rank: the largest of 20) of the per-stream ratios.
#include "bench/BenchReport.h"
#include "bench/plugin/stream/BenchStreamHost.h"
#include "core/lan/EmbeddedServer.h"
#include "core/websocket/WebSocket.h"
#include "plugin/engine/HostRing.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamHost.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kStreams = 20;
constexpr double kFrameMs = 20.0;

using Host = sonvale::bench::StreamBenchHost;

// Publishing always works here, so no start logs a failure.
class QuietAdvertiser final : public sonvale::StreamAdvertiser {
public:
    void setResultHandler(ResultHandler) override {}
    bool startAdvertising(const std::string&, std::uint16_t, const TxtRecord&) override { return true; }
    void updateTxtRecord(const TxtRecord&) override {}
    void stopAdvertising(std::function<void()> stopped) override { stopped(); }
};

// A phone that notes when the first frame and session_ended arrive.
class Phone {
public:
    explicit Phone(std::uint16_t port)
    {
        ws->onOpen([this] { note(opened); });
        ws->onMessage(
            [this](rtc::binary) {
                if (!firstFrame.load())
                    note(firstFrame);
            },
            [this](std::string text) {
                if (text.find("listener_count") != std::string::npos)
                    note(joined);
                if (text.find("session_ended") != std::string::npos)
                    note(ended);
            });
        ws->open("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    }
    ~Phone()
    {
        ws->resetCallbacks();
        ws->close();
    }
    bool join()
    {
        if (!wait(opened))
            return false;
        ws->send(std::string(R"({"type":"join_session","sessionId":"default"})"));
        return wait(joined);
    }
    // Arrival time, or nothing within 5 s.
    std::optional<Clock::time_point> waitFrame() { return waitTime(firstFrame); }
    std::optional<Clock::time_point> waitEnded() { return waitTime(ended); }

private:
    struct Mark {
        std::atomic<bool> seen{false};
        Clock::time_point at;
        bool load() const { return seen.load(); }
    };
    void note(Mark& m)
    {
        std::lock_guard lock(mutex);
        if (m.seen.load())
            return;
        m.at = Clock::now();
        m.seen.store(true);
        changed.notify_all();
    }
    bool wait(Mark& m)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return m.seen.load(); });
    }
    std::optional<Clock::time_point> waitTime(Mark& m)
    {
        if (!wait(m))
            return std::nullopt;
        std::lock_guard lock(mutex);
        return m.at;
    }

    std::mutex mutex;
    std::condition_variable changed;
    Mark opened, joined, firstFrame, ended;
    std::shared_ptr<rtc::WebSocket> ws = std::make_shared<rtc::WebSocket>();
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
    double median;
    double p99;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
    return {median, v[std::max<std::size_t>(rank, 1) - 1]};
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench failed: %s\n", what);
    std::exit(1);
}

} // namespace

int main()
{
    Host host;
    std::atomic<bool> playing{true};
    std::thread audio([&] {
        std::vector<float> left(960), right(960);
        const float* channels[] = {left.data(), right.data()};
        long long done = 0;
        auto next = Clock::now();
        while (playing.load()) {
            for (int i = 0; i < 960; ++i)
                left[i] = right[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 *
                                                                         static_cast<double>(done + i) / 48000));
            host.ring.write(channels, 2, 2, 960, false, false);
            done += 960;
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<double> startMs, stopMs, bareStopMs;
    {
        sonvale::StreamServices services;
        services.advertiser = std::make_unique<QuietAdvertiser>();
        services.lanBindAddress = "127.0.0.1";
        StreamController controller(&host, std::move(services));
        controller.start("Bench", "", false, ""); // opens the port the phones use
        controller.stop();
        const auto port = controller.lanServerPort();

        // Baseline: a bare LAN server ends its session for one joined phone.
        sonvale::EmbeddedServer server;
        server.setStreamConfig("Bench", "", "opus_128", 2, 48000, 128);
        const auto barePort = server.start(0, "127.0.0.1");
        if (barePort == 0)
            fail("no port for the baseline");

        const auto ours = [&] {
            Phone phone(port);
            if (!phone.join())
                fail("phone could not join");
            const auto t0 = Clock::now();
            controller.startAsync("Bench", "", false, "", nullptr);
            const auto frame = phone.waitFrame();
            if (!frame)
                fail("no frame after start");
            startMs.push_back(ms(*frame - t0));

            const auto t1 = Clock::now();
            controller.stop();
            const auto ended = phone.waitEnded();
            if (!ended)
                fail("no session_ended after stop");
            stopMs.push_back(ms(*ended - t1));
        };
        const auto bare = [&] {
            Phone phone(barePort);
            if (!phone.join())
                fail("baseline phone could not join");
            const auto t0 = Clock::now();
            server.disconnectAllListeners();
            const auto ended = phone.waitEnded();
            if (!ended)
                fail("baseline: no session_ended");
            bareStopMs.push_back(ms(*ended - t0));
        };
        for (int i = 0; i < kStreams; ++i) {
            if (i % 2 == 0) {
                bare();
                ours();
            } else {
                ours();
                bare();
            }
        }
        server.stop();
    }
    playing.store(false);
    audio.join();

    std::vector<double> startRatios, stopRatios;
    for (std::size_t i = 0; i < startMs.size(); ++i) {
        startRatios.push_back(startMs[i] / kFrameMs);
        stopRatios.push_back(stopMs[i] / bareStopMs[i]);
    }
    std::fprintf(stderr, "stream start -> first frame at a joined phone, against one 20 ms frame; stop -> "
                 "session_ended, against a bare server's (%d streams)\n", kStreams);
    sonvale::bench::figure("stream_start_to_first_frame_median", stats(startMs).median, "ms",
                           stats(startRatios).median, startRatios);
    sonvale::bench::figure("stream_start_to_first_frame_p99", stats(startMs).p99, "ms", stats(startRatios).p99);
    sonvale::bench::pairedFigure("stream_stop_to_session_ended_median", stopMs, bareStopMs, "ms");
    sonvale::bench::figure("stream_stop_to_session_ended_p99", stats(stopMs).p99, "ms", stats(stopRatios).p99);
    return 0;
}
