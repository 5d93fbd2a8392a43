/*
 * Posts event bodies from one worker thread that is started on demand. enqueue adds to the queue
 * and wakes run, which takes one body at a time and hands it to post. post publishes its cancel
 * object in inFlight so that shutdown can interrupt the request. One mutex guards this shared
 * state and is released while the network is in use.
 */
#include "plugin/online/EventSender.h"

#include "platform/Log.h"
#include "plugin/online/OnlineSettings.h"

#include <strings.h>

#include <exception>
#include <system_error>

namespace sonvale::analytics {

SenderConfig productionSenderConfig()
{
    SenderConfig c;
    c.endpoint = std::string("https://") + online::kCaptureHost + online::kCapturePath;
    c.options.timeoutMs = 3000;
    c.options.maxBodyBytes = 16384;
    c.options.useSystemRoots = true;
    c.options.useSystemProxy = true;
    return c;
}

EventSender::EventSender(SenderConfig config_) : config(std::move(config_)) {}

EventSender::~EventSender()
{
    shutdown();
}

bool EventSender::hasWorker() const
{
    std::lock_guard lock(mutex);
    return worker.joinable();
}

bool EventSender::enqueue(std::string body)
{
    std::lock_guard lock(mutex);
    // With 32 bodies waiting, the next is refused; one already taken by the worker is no longer in
    // the queue.
    if (shutdowns > 0 || queue.size() >= kMaxQueued)
        return false;
    queue.push_back(std::move(body));
    pendingCount.fetch_add(1);
    if (!worker.joinable()) {
        // Must precede the new thread, or run would return at once after an earlier shutdown.
        // shutdowns is 0 here, so no shutdown is still joining a worker that has yet to see stop.
        stop = false;
        try {
            worker = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread now: the body waits for the next capture to try again.
        }
    }
    wake.notify_all();
    return true;
}

void EventSender::shutdown()
{
    std::thread ending;
    {
        std::lock_guard lock(mutex);
        stop = true;
        // Makes enqueue refuse bodies until the join is over; otherwise it could reset stop and
        // the old worker would keep waiting.
        ++shutdowns;
        // Covers only the waiting bodies; run subtracts the one it has already taken.
        pendingCount.fetch_sub(static_cast<int>(queue.size()));
        queue.clear();
        if (inFlight != nullptr)
            inFlight->flag.store(true);
        wake.notify_all();
        // Moved out so that the join happens without the mutex, which the worker needs in order to
        // finish. A second shutdown at the same time finds nothing to join.
        ending = std::move(worker);
    }
    if (ending.joinable()) {
        // A thread cannot join itself.
        if (ending.get_id() == std::this_thread::get_id())
            ending.detach();
        else
            ending.join();
    }
    std::lock_guard lock(mutex);
    --shutdowns;
}

void EventSender::run()
{
    for (;;) {
        std::string body;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stop || !queue.empty(); });
            // stop wins over waiting bodies.
            if (stop)
                return;
            body = std::move(queue.front());
            queue.pop_front();
        }
        try {
            post(body);
        } catch (const std::exception& e) {
            log::writef(log::Level::error, log::Dest::systemLog, "[Sonvale Analytics] capture failed: %s",
                        log::escaped(e.what(), log::kEscapedErrorBytes).c_str());
        } catch (...) {
            log::write(log::Level::error, log::Dest::systemLog, "[Sonvale Analytics] capture failed (unknown)");
        }
        {
            std::lock_guard lock(mutex);
            inFlight = nullptr;
        }
        pendingCount.fetch_sub(1);
    }
}

void EventSender::post(const std::string& body)
{
    const std::string& endpoint = config.endpoint;
    // Only HTTPS: the product has no plain-HTTP path at all.
    if (endpoint.size() < 8 || strncasecmp(endpoint.c_str(), "https://", 8) != 0)
        return;
    pinnedhttps::Cancel cancel;
    {
        std::lock_guard lock(mutex);
        // shutdown may have run after the body left the queue but before inFlight was set. It had
        // nothing to cancel then, so the request must not start.
        if (stop)
            return;
        inFlight = &cancel;
    }
    // The reply, its status included, is not read: events are fire and forget.
    (void)pinnedhttps::postJson(endpoint, body, config.options, &cancel);
    std::lock_guard lock(mutex);
    inFlight = nullptr;
}

} // namespace sonvale::analytics
