// Avahi frees a watch or timeout from inside its own callback, so each is
// reference-counted: the fd source's handler holds the watch until the
// source is cancelled, and the timer block never touches a timeout after
// calling back.
#include "platform/AvahiQueuePoll.h"

#include <chrono>
#include <memory>
#include <sys/time.h>

#include "platform/SerialQueue.h"

struct AvahiWatch {
    sonvale::SerialQueue* queue = nullptr;
    int fd = -1;
    AvahiWatchEvent lastEvents = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    bool freed = false;
    std::shared_ptr<sonvale::FdSource> source;
    std::shared_ptr<AvahiWatch> self; // released by watch_free
};

struct AvahiTimeout {
    sonvale::SerialQueue* queue = nullptr;
    sonvale::SerialQueue::TimerId timer = 0;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
};

namespace sonvale {

namespace {

std::uint32_t toQueueEvents(AvahiWatchEvent e)
{
    std::uint32_t out = 0;
    if (e & AVAHI_WATCH_IN)
        out |= kFdReadable;
    if (e & AVAHI_WATCH_OUT)
        out |= kFdWritable;
    return out;
}

AvahiWatchEvent toAvahiEvents(std::uint32_t e)
{
    int out = 0;
    if (e & kFdReadable)
        out |= AVAHI_WATCH_IN;
    if (e & kFdWritable)
        out |= AVAHI_WATCH_OUT;
    if (e & kFdError)
        out |= AVAHI_WATCH_ERR;
    if (e & kFdHangup)
        out |= AVAHI_WATCH_HUP;
    return static_cast<AvahiWatchEvent>(out);
}

SerialQueue& queueOf(const AvahiPoll* api)
{
    return *static_cast<SerialQueue*>(api->userdata);
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void* userdata)
{
    auto w = std::make_shared<AvahiWatch>();
    w->queue = &queueOf(api);
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    w->self = w;
    w->source = w->queue->watchFd(fd, toQueueEvents(event), [w](std::uint32_t events) {
        if (w->freed)
            return;
        w->lastEvents = toAvahiEvents(events);
        w->callback(w.get(), w->fd, w->lastEvents, w->userdata);
        w->lastEvents = static_cast<AvahiWatchEvent>(0);
    });
    return w.get();
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event)
{
    w->source->setEvents(toQueueEvents(event));
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w)
{
    return w->lastEvents;
}

void watchFree(AvahiWatch* w)
{
    w->freed = true;
    w->source->cancel(); // the handler, and with it the last reference, goes later
    w->self.reset();
}

void arm(AvahiTimeout* t, const struct timeval* tv)
{
    if (t->timer) {
        t->queue->cancelTimer(t->timer);
        t->timer = 0;
    }
    if (!tv)
        return;
    // Avahi gives absolute wall-clock times; the delay from now is what
    // counts, and the queue measures it on the monotonic clock.
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const long long us = (static_cast<long long>(tv->tv_sec) - now.tv_sec) * 1000000LL + (tv->tv_usec - now.tv_usec);
    const auto delay = std::chrono::milliseconds(us <= 0 ? 0 : (us + 999) / 1000);
    t->timer = t->queue->after(delay, [t] {
        t->timer = 0;
        t->callback(t, t->userdata); // may free t
    });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback, void* userdata)
{
    auto* t = new AvahiTimeout;
    t->queue = &queueOf(api);
    t->callback = callback;
    t->userdata = userdata;
    arm(t, tv);
    return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv)
{
    arm(t, tv);
}

void timeoutFree(AvahiTimeout* t)
{
    if (t->timer)
        t->queue->cancelTimer(t->timer);
    delete t;
}

} // namespace

AvahiQueuePoll::AvahiQueuePoll(SerialQueue& queue) : owner(queue)
{
    table.userdata = &queue;
    table.watch_new = watchNew;
    table.watch_update = watchUpdate;
    table.watch_get_events = watchGetEvents;
    table.watch_free = watchFree;
    table.timeout_new = timeoutNew;
    table.timeout_update = timeoutUpdate;
    table.timeout_free = timeoutFree;
}

} // namespace sonvale
