#pragma once
// The one background sender of usage events: a bounded queue of serialised
// event bodies and one worker thread that posts them, one at a time, in
// order, through the HTTPS client. Callers never wait for the network.
//
// Queue: at most kMaxQueued bodies waiting (the one in flight no longer
// counts); a body over the bound, or one handed in while a shutdown runs, is
// dropped without a word. No retry: a failed post is gone.
// Only "https://" endpoints are posted; anything else drops the body.
//
// Thread: any. shutdown() empties the queue, cancels the request in flight
// (the HTTPS client returns within about 100 ms of its cancel) and joins the
// worker; a later enqueue starts a fresh worker.
// No JUCE.
#include "plugin/net/PinnedHttps.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace sonvale::analytics {

struct SenderConfig {
    std::string endpoint;
    pinnedhttps::Options options;
};

// The product's endpoint and request options: 3000 ms, replies capped at
// 16384 bytes, the system's roots and proxy.
SenderConfig productionSenderConfig();

class EventSender {
public:
    static constexpr std::size_t kMaxQueued = 32;

    explicit EventSender(SenderConfig config);
    ~EventSender(); // shutdown()
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;

    // Queues one body; false when it was dropped.
    bool enqueue(std::string body);
    void shutdown();

    // Bodies queued and not yet finished (sent, failed or dropped).
    int pending() const { return pendingCount.load(); }
    bool hasWorker() const;

private:
    void run();
    void post(const std::string& body);

    const SenderConfig config;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;            // guarded by mutex
    std::thread worker;                       // guarded by mutex
    bool stop = false;                        // guarded by mutex
    int shutdowns = 0;                        // guarded by mutex: shutdown calls in progress
    pinnedhttps::Cancel* inFlight = nullptr;  // guarded by mutex
    std::atomic<int> pendingCount{0};
};

} // namespace sonvale::analytics
