#pragma once
// A serial queue: one thread runs blocks one at a time, in the order they
// were queued. It stands where the design uses a serial dispatch queue: the
// daemon's single main loop, the advertiser's queue, the DNS-SD connection.
//
// One epoll set on the thread holds an eventfd (queued blocks), a timerfd on
// CLOCK_MONOTONIC (delayed blocks) and the watched file descriptors.
//
// Ownership: the creator owns the queue. Destruction stops accepting delayed
// blocks and drops the pending ones, runs the blocks already queued, cancels
// every file-descriptor source (running each cancel handler), then joins the
// thread. Destroying a queue on its own thread (a block dropping the last
// owner) does not join: the thread finishes the same steps and ends by itself.
//
// Blocks and handlers must not throw: an exception never crosses the queue
// (one that escapes ends the process).
//
// Thread: every method may be called from any thread unless it says otherwise.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sonvale {

class SerialQueue;

// Events an fd source waits for; combine with |.
enum FdEvents : std::uint32_t {
    kFdReadable = 1u << 0,
    kFdWritable = 1u << 1,
    kFdError = 1u << 2,  // reported only, never needed in the mask
    // Reported with any other event; alone in the mask, a source waits for
    // the peer's hang-up (and errors) only, not for data.
    kFdHangup = 1u << 3,
};

// One watched file descriptor. Created by SerialQueue::watchFd/readSource and
// kept alive by the queue until it is cancelled, so dropping this handle does
// not stop it.
class FdSource {
public:
    virtual ~FdSource() = default;

    // Changes the events waited for; 0 pauses the source (errors and hang-ups
    // of a paused source are not reported either).
    virtual void setEvents(std::uint32_t events) = 0;
    virtual std::uint32_t events() const = 0;

    // Stops the source. The handler is not called again once cancel() returns
    // on the queue's thread; from another thread, a handler already running
    // finishes first. Then, once, on the queue: the fd leaves the epoll set,
    // the cancel handler runs and, for a read source, the fd is closed.
    // Idempotent.
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
    virtual int fd() const = 0;
};

// Waits for a set of blocks (like a dispatch group). enter() before the work
// starts, leave() when it ends; wait() blocks until the count is back at 0.
class Group {
public:
    Group();
    void enter();
    void leave(); // Precondition: matches an enter().
    // Waits at most `timeout`; true when the count reached 0 in time.
    [[nodiscard]] bool waitFor(std::chrono::milliseconds timeout);
    void wait();
    // Runs `block` on `queue` once the count is 0 (at once if it is 0 now).
    void notify(SerialQueue& queue, std::function<void()> block);

    struct State;

private:
    std::shared_ptr<State> state; // copies share one count
};

// A counting semaphore with a bounded wait (like a dispatch semaphore).
class Semaphore {
public:
    explicit Semaphore(long initial = 0);
    ~Semaphore();
    void signal();
    // Waits at most `timeout`; true when a count was taken.
    [[nodiscard]] bool waitFor(std::chrono::milliseconds timeout);

private:
    struct State;
    std::unique_ptr<State> state;
};

class SerialQueue {
public:
    using TimerId = std::uint64_t;

    // `label` names the thread (first 15 bytes) and appears in log lines.
    // Throws std::system_error when the epoll set, eventfd or timerfd cannot
    // be made or the thread cannot start.
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    // True on the queue's own thread.
    bool isCurrent() const;

    // Queues `block` to run after everything queued before it.
    void async(std::function<void()> block);
    // async() inside a group: entered now, left when the block has run (the
    // queue's destruction runs the blocks already queued).
    void async(Group& group, std::function<void()> block);

    // Runs `block` on the queue and waits for it. Refused (false, block not
    // run) on the queue's own thread, where it would wait for itself, and on a
    // queue that is being destroyed.
    [[nodiscard]] bool sync(const std::function<void()>& block);

    // Runs `block` on the queue no sooner than `delay` from now on the
    // monotonic clock. Negative delays count as 0.
    TimerId after(std::chrono::milliseconds delay, std::function<void()> block);
    // Drops a delayed block that has not started; true when it was dropped.
    bool cancelTimer(TimerId id);

    // Watches `fd` for `events` (kFdReadable | kFdWritable | kFdHangup). `handler` runs on
    // the queue with the events seen (errors and hang-ups included) while the
    // condition holds (level-triggered). `onCancel` runs once after cancel().
    // The fd stays the caller's: it is never closed here, and the caller keeps
    // it open until the cancel handler has run. Several sources may watch the
    // same fd.
    std::shared_ptr<FdSource> watchFd(int fd, std::uint32_t events,
                                      std::function<void(std::uint32_t)> handler,
                                      std::function<void()> onCancel = {});

    // A read source: takes ownership of `fd`; `handler` runs while it is
    // readable (or in error or hung up); after cancel() the cancel handler
    // runs once on the queue and then the fd is closed.
    std::shared_ptr<FdSource> readSource(int fd, std::function<void()> handler,
                                         std::function<void()> onCancel = {});

    struct Impl;

private:
    friend class Group;
    std::shared_ptr<Impl> impl;
};

} // namespace sonvale
