/*
 * Lets a test drive a stream controller and look at everything it hands to its surroundings. Audio
 * goes in through FakeHost::playTone and is taken out by readFromRingBuffer, while the mirror and
 * talkback calls land in atomics or mutex-guarded lists that the test reads. RecordingAdvertiser
 * writes to a shared Record, through which the test also decides how starts and stops behave.
 * Calls posted to a MessageQueue do not run until the test calls runOne. For results that arrive
 * from another thread, eventually polls a condition up to a time limit.
 */
#pragma once
// Stand-ins for what surrounds a stream controller in tests: the processor
// (a host with a real host ring that records its mirror), the advertiser,
// the usage-event sender and the message thread. Each records what it was
// given so tests can assert on it.
#include "plugin/engine/HostRing.h"
#include "plugin/stream/StreamAdvertiser.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamHost.h"
#include "plugin/stream/UsageEvents.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sonvale::testing {

using namespace std::chrono_literals;

// The processor as the controller sees it.
class FakeHost : public StreamHost {
public:
    // The ring is sized once, here, from the starting rate and channel count. Changing those
    // fields later does not prepare it again.
    FakeHost(double rate = 48000, int channels = 2, int codecIndex = 3)
        : rate(rate), channels(channels), codec(codecIndex)
    {
        ring.prepare(channels, HostRing::capacityForRate(rate));
    }
    double streamHostSampleRate() const override { return rate; }
    int streamHostChannels() const override { return channels; }
    int streamHostCodecIndex() const override
    {
        // A handler for std::exception does not catch an int, so the caller needs catch (...) to
        // survive this.
        if (throwFromCodec)
            throw 42; // not a std::exception
        return codec;
    }
    int readFromRingBuffer(float* dest, int maxFrames, int maxChannels, int& channelsOut) override
    {
        return ring.read(dest, maxFrames, maxChannels, channels, channelsOut);
    }
    int takeRingDroppedSamples() override { return ring.takeDropped(); }
    bool streamHostRecordingDisabled() const override { return recordingDisabled.load(); }

    void mirrorConnectionState(int s) override
    {
        // The atomic changes before the list grows. A test that needs the full sequence should
        // wait on states() rather than on state.
        state.store(s);
        std::lock_guard lock(mutex);
        stateWrites.push_back(s);
    }
    void mirrorStreamError(int e, const std::string& d) override
    {
        // Code and text change under one lock, but errorCode and errorDetail lock separately, so a
        // newer error can land between those two calls.
        std::lock_guard lock(mutex);
        error = e;
        detail = d;
    }
    void mirrorListenerCount(int n) override { listeners.store(n); }
    void mirrorDiscoveryFailed(bool f) override { discoveryFailed.store(f); }
    void mirrorTalkbackAllowed(bool a) override { talkbackAllowed.store(a); }
    bool handleTalkbackRequest(const std::string& id) override
    {
        // A request is recorded whether or not it is granted, so requests() also shows the refused
        // ones.
        std::lock_guard lock(mutex);
        talkbackRequests.push_back(id);
        return grantTalkback;
    }
    void handleTalkbackEnded(const std::string& id) override
    {
        std::lock_guard lock(mutex);
        talkbackEnds.push_back(id);
    }
    void pushUpstreamFrame(const std::string& holderId, const std::uint8_t*, std::size_t length) override
    {
        // Only the length is kept, not the bytes. Both lists grow under the same lock, so entry i
        // of frames() belongs to entry i of frameHolders().
        std::lock_guard lock(mutex);
        talkbackFrames.push_back(length);
        talkbackFrameHolders.push_back(holderId);
    }
    // Talkback calls so far: requests and ends by listener id, frame lengths.
    std::vector<std::string> requests()
    {
        // The getters return copies made under the lock, so a test can walk the result while other
        // threads go on recording.
        std::lock_guard lock(mutex);
        return talkbackRequests;
    }
    std::vector<std::string> ends()
    {
        std::lock_guard lock(mutex);
        return talkbackEnds;
    }
    std::vector<std::size_t> frames()
    {
        std::lock_guard lock(mutex);
        return talkbackFrames;
    }
    std::vector<std::string> frameHolders()
    {
        std::lock_guard lock(mutex);
        return talkbackFrameHolders;
    }

    int errorCode()
    {
        std::lock_guard lock(mutex);
        return error;
    }
    std::string errorDetail()
    {
        std::lock_guard lock(mutex);
        return detail;
    }
    std::vector<int> states()
    {
        std::lock_guard lock(mutex);
        return stateWrites;
    }

    // Writes `seconds` of a sine tone into the ring in 20 ms blocks at the
    // pace a host plays it.
    void playTone(double hz, double seconds)
    {
        // One block is 20 ms: 960 samples at 48 kHz, 882 at 44.1 kHz.
        const int block = static_cast<int>(rate / 50);
        const int blocks = static_cast<int>(std::lround(seconds * 50));
        std::vector<std::vector<float>> data(static_cast<std::size_t>(channels), std::vector<float>(block));
        // The pointers stay valid because the channel buffers are not resized after this; the loop
        // below only overwrites their samples.
        std::vector<const float*> pointers;
        for (auto& c : data)
            pointers.push_back(c.data());
        // Deadlines are counted from this start and not from the end of each write, so the time
        // spent writing does not add up to drift.
        auto next = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < block; ++i) {
                // Time comes from the sample's index in the whole tone, which keeps the phase
                // continuous from block to block. A second call to playTone starts again at phase
                // 0.
                const double t = (static_cast<double>(b) * block + i) / rate;
                const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * t));
                for (auto& c : data)
                    c[static_cast<std::size_t>(i)] = v;
            }
            ring.write(pointers.data(), channels, channels, block, false, false);
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }

    // These three and the two flags below are plain fields read without a lock, so set them while
    // no other thread is using the host.
    double rate;
    int channels;
    int codec;
    bool throwFromCodec = false;
    bool grantTalkback = true;
    // Atomic, so a test can switch it while a stream is running.
    std::atomic<bool> recordingDisabled{false};
    HostRing ring;

    std::atomic<int> state{0};
    std::atomic<int> listeners{0};
    std::atomic<bool> discoveryFailed{false};
    std::atomic<bool> talkbackAllowed{false};

private:
    // Guards the fields below it. The atomics above are read and written without it.
    std::mutex mutex;
    std::vector<std::string> talkbackRequests;
    std::vector<std::string> talkbackEnds;
    std::vector<std::size_t> talkbackFrames;
    std::vector<std::string> talkbackFrameHolders;
    int error = 0;
    std::string detail;
    std::vector<int> stateWrites;
};

// An advertiser that records every call. The controller owns the advertiser;
// the test keeps the shared record.
class RecordingAdvertiser final : public StreamAdvertiser {
public:
    struct Start {
        std::string instanceName;
        std::uint16_t port = 0;
        TxtRecord txt;
    };
    // Shared between the test and the advertiser, so it can still be inspected after the
    // controller has destroyed the advertiser.
    struct Record {
        std::mutex mutex;
        std::vector<Start> starts;
        int stops = 0;
        // Set by every start, even one that returns false, and cleared by a stop even while its
        // callback is held back.
        bool live = false;
        bool accept = true;
        std::optional<int> reportWhileStarting; // reported before startAdvertising returns
        // While set, stops are counted at once but their callbacks wait in heldStops until
        // releaseHeldStops runs them.
        bool holdStops = false;
        std::vector<std::function<void()>> heldStops;
        ResultHandler handler;

        // Delivers a report the way an advertiser does: from its own thread.
        void report(int error)
        {
            // The handler is copied under the lock and called after it is released. A handler that
            // calls back into the advertiser would otherwise deadlock on this mutex.
            ResultHandler h;
            {
                std::lock_guard lock(mutex);
                h = handler;
            }
            // The join makes report wait until the handler has returned. The caller must therefore
            // not hold a lock that the handler needs.
            std::thread([h, error] {
                if (h)
                    h(error);
            }).join();
        }
        void releaseHeldStops()
        {
            std::vector<std::function<void()>> held;
            {
                std::lock_guard lock(mutex);
                // Swapping the list out lets the callbacks run unlocked and just once each. A stop
                // held while they run stays for the next release.
                held.swap(heldStops);
            }
            for (auto& s : held)
                s();
        }
    };

    explicit RecordingAdvertiser(std::shared_ptr<Record> record) : record(std::move(record)) {}

    void setResultHandler(ResultHandler h) override
    {
        std::lock_guard lock(record->mutex);
        record->handler = std::move(h);
    }
    bool startAdvertising(const std::string& name, std::uint16_t port, const TxtRecord& txt) override
    {
        // Both settings are copied out under the lock because report locks the same mutex.
        std::optional<int> early;
        bool accept = false;
        {
            std::lock_guard lock(record->mutex);
            record->starts.push_back({name, port, txt});
            record->live = true;
            early = record->reportWhileStarting;
            accept = record->accept;
        }
        // The handler runs to its end on another thread while the caller is still inside
        // startAdvertising, which tests a result that overtakes the return value.
        if (early)
            record->report(*early);
        return accept;
    }
    void updateTxtRecord(const TxtRecord&) override {}
    // Unless stops are held, the callback runs on the calling thread before this returns, with the
    // mutex free so that it may start advertising again. It must not be empty, as calling an empty
    // std::function throws.
    void stopAdvertising(std::function<void()> stopped) override
    {
        {
            std::lock_guard lock(record->mutex);
            ++record->stops;
            record->live = false;
            if (record->holdStops) {
                record->heldStops.push_back(std::move(stopped));
                return;
            }
        }
        stopped();
    }

private:
    std::shared_ptr<Record> record;
};

class RecordingEvents final : public analytics::EventSink {
public:
    void capture(const std::string& event, const nlohmann::json& properties) override
    {
        // Events may be captured on one thread while the test counts them on another, so every
        // access takes the lock.
        std::lock_guard lock(mutex);
        events.emplace_back(event, properties);
    }
    int count(const std::string& event)
    {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& e : events)
            n += e.first == event ? 1 : 0;
        return n;
    }
    // Properties of the last such event, null when there was none.
    nlohmann::json last(const std::string& event)
    {
        std::lock_guard lock(mutex);
        // Searches from the newest entry backwards and returns a copy, which a later clear does
        // not affect.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == event)
                return it->second;
        return nullptr;
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        events.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> events;
};

// The message thread: posted calls wait until the test thread runs them.
class MessageQueue {
public:
    std::function<void(std::function<void()>)> poster()
    {
        // The poster holds a bare pointer to the queue, so the queue must outlive every copy of
        // it.
        return [this](std::function<void()> call) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
            changed.notify_all();
        };
    }
    // Runs posted calls on the calling thread until one has run, or 10 s passed.
    bool runOne()
    {
        std::function<void()> call;
        {
            std::unique_lock lock(mutex);
            // The condition is tested before waiting, so a call posted earlier is picked up at
            // once.
            if (!changed.wait_for(lock, 10s, [&] { return !calls.empty(); }))
                return false;
            // The call is taken off the queue, oldest first, and run without the lock so that it
            // can post further calls.
            call = std::move(calls.front());
            calls.pop_front();
        }
        call();
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> calls;
};

// Waits (bounded) until `done` holds. Both test kits have it: the first
// one included defines it.
#ifndef SONVALE_TESTING_EVENTUALLY
#define SONVALE_TESTING_EVENTUALLY
// The condition is tried before the clock, so it runs at least once even with a limit of zero. It
// is called over and over, so it should be cheap and free of side effects.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}
#endif

} // namespace sonvale::testing
