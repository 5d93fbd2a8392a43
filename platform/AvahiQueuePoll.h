#pragma once
// An AvahiPoll that runs avahi-client on a SerialQueue: watches become fd
// sources of the queue, timeouts become delayed blocks. Everything avahi
// calls back happens on the queue's thread.
//
// Thread: the queue's thread only. Must outlive every AvahiClient made with
// it (avahi frees its watches and timeouts through it).
#include <avahi-common/watch.h>

namespace sonvale {

class SerialQueue;

class AvahiQueuePoll {
public:
    explicit AvahiQueuePoll(SerialQueue& queue);
    AvahiQueuePoll(const AvahiQueuePoll&) = delete;
    AvahiQueuePoll& operator=(const AvahiQueuePoll&) = delete;

    const AvahiPoll* api() const { return &table; }
    SerialQueue& queue() const { return owner; }

private:
    AvahiPoll table{};
    SerialQueue& owner;
};

} // namespace sonvale
