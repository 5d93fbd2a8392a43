// The queue's thread waits in epoll_wait on three kinds of descriptors: the
// eventfd that async() writes, the timerfd armed at the earliest delayed
// block, and watched descriptors. Each turn runs the queued blocks, then the
// due timers, then the handlers of the descriptors that were ready.
//
// Watched descriptors are only touched on the queue's thread (epoll set,
// per-fd source lists); calls from other threads post the change there.
// Several sources may share one fd: its epoll mask is the union of theirs.
#include "platform/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "platform/Log.h"

namespace sonvale {

namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC on Linux

// Errors and full hang-ups are not requested because epoll reports them anyway. EPOLLRDHUP comes
// with readable so that a peer closing its sending side is noticed.
std::uint32_t toEpoll(std::uint32_t events)
{
    std::uint32_t e = 0;
    if (events & kFdReadable)
        e |= EPOLLIN | EPOLLRDHUP;
    if (events & kFdWritable)
        e |= EPOLLOUT;
    if (events & kFdHangup)
        e |= EPOLLRDHUP;
    return e;
}

// EPOLLRDHUP sets both readable and hangup: a reader wakes to read the end of the stream and can
// also tell that the peer has closed.
std::uint32_t fromEpoll(std::uint32_t e)
{
    std::uint32_t events = 0;
    if (e & (EPOLLIN | EPOLLPRI | EPOLLRDHUP))
        events |= kFdReadable;
    if (e & EPOLLOUT)
        events |= kFdWritable;
    if (e & EPOLLERR)
        events |= kFdError;
    if (e & (EPOLLHUP | EPOLLRDHUP))
        events |= kFdHangup;
    return events;
}

} // namespace

class Source;

// Shared by the SerialQueue, its thread and blocks in flight. A Source holds it weakly, so keeping
// a source does not keep the queue's state alive.
struct SerialQueue::Impl : std::enable_shared_from_this<SerialQueue::Impl> {
    std::string label;
    int epollFd = -1;
    int wakeFd = -1;
    int timerFd = -1;
    std::thread thread;
    // Tells whether the caller is on the queue; onQueue, sync, cancel and the destructor all
    // choose their path by it.
    std::atomic<std::thread::id> threadId{};

    std::mutex mutex; // guards the members down to `exited`
    std::deque<std::function<void()>> blocks;
    // Ordered by deadline, so begin() is the next one due; the id keeps equal deadlines distinct
    // and in the order they were created.
    std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers;
    // Finds the deadline half of the `timers` key from an id alone. Both maps must change together
    // under the mutex.
    std::unordered_map<TimerId, Clock::time_point> timerDeadlines;
    // Starts at 1 because after() returns 0 for a refused timer.
    TimerId nextTimerId = 1;
    // Set by the destructor. From then on sync() and after() refuse work, while post() still
    // accepts blocks until `exited`.
    bool stopping = false;
    bool exited = false;

    // Queue thread only.
    struct FdEntry {
        // These references keep a watched source alive even if the caller drops its pointer.
        std::vector<std::shared_ptr<Source>> sources;
        // This and `inEpoll` mirror what the kernel was last told, so updateFd can skip calls that
        // change nothing.
        std::uint32_t epollMask = 0;
        bool inEpoll = false;
    };
    std::unordered_map<int, FdEntry> fds;

    ~Impl();
    void wake();
    bool post(std::function<void()> block);
    void onQueue(std::function<void()> block);
    void rearmTimerLocked();
    void run();
    void runBlocks();
    void runDueTimers();
    void dispatch(int fd, std::uint32_t epollEvents);
    void attach(const std::shared_ptr<Source>& source);
    void detach(Source& source);
    void updateFd(int fd);
    void cancelAllSources();
};

// A source is attached on the queue's thread, then fires until `cancelled` is set, which may
// happen on any thread. Detaching comes next, and finish() last.
class Source final : public FdSource, public std::enable_shared_from_this<Source> {
public:
    Source(std::weak_ptr<SerialQueue::Impl> queue, int fd, std::uint32_t events, bool closeOnCancel,
           std::function<void(std::uint32_t)> handler, std::function<void()> onCancel)
        : queue(std::move(queue)), fdNumber(fd), wanted(events), closeOnCancel(closeOnCancel),
          handler(std::move(handler)), onCancel(std::move(onCancel))
    {
    }

    void setEvents(std::uint32_t events) override
    {
        // Stored at once, while the epoll change may wait its turn on the queue. updateFd reads
        // the value when it runs, so after several quick calls the newest wins. A value of 0
        // pauses the source.
        wanted = events & (kFdReadable | kFdWritable | kFdHangup);
        if (auto q = queue.lock()) {
            q->onQueue([q, self = shared_from_this()] {
                if (!self->cancelled)
                    q->updateFd(self->fdNumber);
            });
        }
    }
    std::uint32_t events() const override { return wanted; }

    void cancel() override
    {
        // Only the first caller goes on. Events not yet delivered are dropped from here, but a
        // handler already running is not waited for.
        if (cancelled.exchange(true))
            return;
        auto q = queue.lock();
        // With the queue's state gone there is no thread left to post to, so the cancel handler
        // runs on the caller's.
        if (!q) {
            finish();
            return;
        }
        auto self = shared_from_this();
        if (q->threadId.load() == std::this_thread::get_id()) {
            // Leave the epoll set now; the cancel handler still runs later,
            // never inside the handler that may be cancelling.
            q->detach(*this);
            q->post([self] { self->finish(); });
        } else if (!q->post([q, self] {
                       q->detach(*self);
                       self->finish();
                   })) {
            finish(); // the thread has ended: nothing can run the handler any more
        }
    }
    bool isCancelled() const override { return cancelled; }
    int fd() const override { return fdNumber; }

    // Queue thread. Runs the cancel handler once and closes an owned fd.
    void finish()
    {
        // A cancel posted from another thread can meet cancelAllSources at shutdown; whichever
        // comes second stops here.
        if (finished)
            return;
        finished = true;
        // Destroys the handler with its captures, which is why cancel() on the queue's thread
        // posts this call instead of making it inside a running handler.
        handler = nullptr;
        if (auto h = std::move(onCancel))
            h();
        // Closed only after the cancel handler, which can therefore still use the descriptor.
        if (closeOnCancel)
            ::close(fdNumber);
    }

    void fire(std::uint32_t events)
    {
        // The flag is tested again because an earlier handler of the same turn may have cancelled
        // this source after its event was collected.
        if (!cancelled && handler)
            handler(events);
    }

    std::weak_ptr<SerialQueue::Impl> queue;
    const int fdNumber;
    std::atomic<std::uint32_t> wanted;
    std::atomic<bool> cancelled{false};
    const bool closeOnCancel;
    bool attached = false; // queue thread only
    bool finished = false; // queue thread only
    std::function<void(std::uint32_t)> handler;
    std::function<void()> onCancel;
};

// Also runs when the constructor throws halfway; descriptors that were not opened are negative and
// skipped.
SerialQueue::Impl::~Impl()
{
    for (int fd : {epollFd, wakeFd, timerFd})
        if (fd >= 0)
            ::close(fd);
}

void SerialQueue::Impl::wake()
{
    // The eventfd adds up its writes, so many wakes may end in one wake-up. That is enough, since
    // runBlocks takes all queued blocks at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

bool SerialQueue::Impl::post(std::function<void()> block)
{
    {
        std::lock_guard lock(mutex);
        if (!exited) {
            blocks.push_back(std::move(block));
            // A moved-from function has an unspecified state; clearing it lets the test below tell
            // a refused block from an accepted one.
            block = nullptr;
        }
    }
    if (block)
        return false; // the queue is gone; `block` is released here, outside the lock
    wake();
    return true;
}

// On the queue's thread the change is made before this returns; from elsewhere it waits behind the
// blocks already queued.
void SerialQueue::Impl::onQueue(std::function<void()> block)
{
    if (threadId.load() == std::this_thread::get_id())
        block();
    else
        post(std::move(block));
}

// The caller holds the mutex. With no timers the zeroed spec disarms the timerfd.
void SerialQueue::Impl::rearmTimerLocked()
{
    itimerspec spec{};
    if (!timers.empty()) {
        // The deadline is absolute, so one already past fires at once. For example, 5250000000 ns
        // becomes 5 s and 250000000 ns.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            timers.begin()->first.first.time_since_epoch())
                            .count();
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
            spec.it_value.tv_nsec = 1; // zero would disarm
    }
    ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void SerialQueue::Impl::runBlocks()
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex);
        // Taking the whole batch lets blocks run without the lock and call async() themselves.
        // What they add waits for the next turn, which its wake starts at once.
        batch.swap(blocks);
    }
    for (auto& block : batch) {
        block();
        block = nullptr; // release captures before the next block runs
    }
}

void SerialQueue::Impl::runDueTimers()
{
    // One timer per round, with the lock released while it runs, so a timer can still cancel
    // another that is already due. The clock is read afresh each round.
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard lock(mutex);
            if (timers.empty() || timers.begin()->first.first > Clock::now()) {
                // The only way out, so the timerfd is always set again for what remains after
                // timers have run.
                rearmTimerLocked();
                return;
            }
            auto it = timers.begin();
            block = std::move(it->second);
            // Both entries go before the block runs, so cancelTimer on its own id returns false
            // from inside it.
            timerDeadlines.erase(it->first.second);
            timers.erase(it);
        }
        block();
    }
}

void SerialQueue::Impl::attach(const std::shared_ptr<Source>& source)
{
    // The source may have been cancelled while this call was still queued; attaching it then would
    // watch a descriptor that may soon be closed.
    if (source->cancelled || source->attached)
        return;
    source->attached = true;
    fds[source->fdNumber].sources.push_back(source);
    updateFd(source->fdNumber);
}

void SerialQueue::Impl::detach(Source& source)
{
    // Covers a source cancelled before its attach ran and one that was detached already.
    if (!source.attached)
        return;
    source.attached = false;
    auto it = fds.find(source.fdNumber);
    if (it == fds.end())
        return;
    auto& list = it->second.sources;
    // This may drop the list's reference to the source, so callers hold their own for the length
    // of the call.
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto& s) { return s.get() == &source; }), list.end());
    updateFd(source.fdNumber);
}

void SerialQueue::Impl::updateFd(int fd)
{
    auto it = fds.find(fd);
    if (it == fds.end())
        return;
    auto& entry = it->second;
    // Rebuilt from scratch each time: one source wanting readable and another writable give
    // EPOLLIN, EPOLLRDHUP and EPOLLOUT together. Cancelled sources still in the list add nothing.
    std::uint32_t mask = 0;
    for (auto& s : entry.sources)
        if (!s->cancelled)
            mask |= toEpoll(s->wanted);

    if (mask == 0) {
        // A paused fd leaves the set: epoll would still report its errors
        // and hang-ups, level-triggered, and spin the thread.
        if (entry.inEpoll)
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        entry.inEpoll = false;
        entry.epollMask = 0;
    } else if (!entry.inEpoll || mask != entry.epollMask) {
        epoll_event ev{};
        ev.events = mask;
        ev.data.fd = fd;
        int rc = ::epoll_ctl(epollFd, entry.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
        // Closing a descriptor can remove it from the epoll set unseen, and its number may be
        // reused. The two retries bring the kernel and `inEpoll` back in line.
        if (rc != 0 && errno == EEXIST)
            rc = ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
        else if (rc != 0 && errno == ENOENT)
            rc = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        if (rc != 0)
            log::writef(log::Level::error, log::Dest::systemLog, "[Sonvale] queue %s: epoll_ctl fd %d errno %d",
                        label.c_str(), fd, errno);
        // After a failure the fd counts as not registered, so the next updateFd tries to add it
        // again.
        entry.inEpoll = rc == 0;
        entry.epollMask = rc == 0 ? mask : 0;
    }
    // Paused sources keep the entry, so that setEvents can bring the fd back; it goes only with
    // the last source.
    if (entry.sources.empty()) {
        if (entry.inEpoll)
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        fds.erase(it);
    }
}

void SerialQueue::Impl::dispatch(int fd, std::uint32_t epollEvents)
{
    auto it = fds.find(fd);
    if (it == fds.end())
        return; // removed by an earlier handler of this turn
    const std::uint32_t seen = fromEpoll(epollEvents);
    auto sources = it->second.sources; // handlers may add or cancel sources
    for (auto& s : sources) {
        // Read at this moment, so a pause set by an earlier handler of the turn already applies. A
        // paused source gets nothing, not even errors.
        const std::uint32_t wanted = s->wanted;
        if (wanted == 0)
            continue;
        // Errors and hang-ups pass even when not asked for. A source wanting only writable that
        // sees EPOLLIN and EPOLLHUP is called with kFdHangup alone.
        const std::uint32_t relevant = seen & (wanted | kFdError | kFdHangup);
        if (relevant)
            s->fire(relevant);
    }
}

void SerialQueue::Impl::cancelAllSources()
{
    // Copied first because detach() erases from `fds`, which would break a loop over it.
    std::vector<std::shared_ptr<Source>> all;
    for (auto& [fd, entry] : fds)
        all.insert(all.end(), entry.sources.begin(), entry.sources.end());
    for (auto& s : all) {
        // Set directly instead of through cancel(), so finish() runs now and not in a posted
        // block; a later cancel() by the owner then does nothing.
        s->cancelled = true;
        detach(*s);
        s->finish();
    }
}

void SerialQueue::Impl::run()
{
    // Set here as well as in the constructor: a block may run before the constructor stores it.
    threadId = std::this_thread::get_id();
    // Linux takes at most 15 bytes and a NUL, and refuses a longer name outright.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());

    epoll_event events[64];
    for (;;) {
        // No timeout is needed, since timers arrive through the timerfd. After a signal n is -1:
        // the event loop below is skipped, but blocks and timers are still checked.
        const int n = ::epoll_wait(epollFd, events, 64, -1);
        if (n < 0 && errno != EINTR) {
            log::writef(log::Level::error, log::Dest::systemLog, "[Sonvale] queue %s: epoll_wait errno %d",
                        label.c_str(), errno);
            // Keeps a lasting error from spinning the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::pair<int, std::uint32_t>> ready;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd) {
                std::uint64_t v;
                // Resets the counter before runBlocks takes the batch. A block posted after this
                // read leaves the eventfd readable again, so it cannot be missed.
                [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
            } else if (fd == timerFd) {
                std::uint64_t v;
                [[maybe_unused]] auto r = ::read(timerFd, &v, sizeof v);
            } else {
                ready.emplace_back(fd, static_cast<std::uint32_t>(events[i].events));
            }
        }

        runBlocks();
        runDueTimers();
        for (auto& [fd, ev] : ready)
            dispatch(fd, ev);

        bool stop;
        {
            std::lock_guard lock(mutex);
            stop = stopping;
        }
        if (!stop)
            continue;

        // Shutting down: sources end with their cancel handlers, then the
        // blocks already queued (and those they queue) run.
        for (;;) {
            // Cancel handlers and blocks may post more blocks or watch more descriptors, so both
            // steps repeat until nothing is left.
            cancelAllSources();
            runBlocks();
            std::lock_guard lock(mutex);
            // Tested and set under one lock: a concurrent post() either gets its block in before
            // the test or is refused, never queued for a thread that has ended.
            if (blocks.empty() && fds.empty()) {
                exited = true;
                break;
            }
        }
        return;
    }
}

// ---- SerialQueue ----

SerialQueue::SerialQueue(std::string label) : impl(std::make_shared<Impl>())
{
    impl->label = std::move(label);
    impl->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl->timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (impl->epollFd < 0 || impl->wakeFd < 0 || impl->timerFd < 0)
        throw std::system_error(errno, std::generic_category(), "serial queue " + impl->label);
    for (int fd : {impl->wakeFd, impl->timerFd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0)
            throw std::system_error(errno, std::generic_category(), "serial queue " + impl->label);
    }
    // The thread holds the state, so a queue destroyed on its own thread
    // stays valid until the thread ends.
    impl->thread = std::thread([state = impl] { state->run(); });
    // Lets isCurrent() answer correctly even before the new thread has reached run().
    impl->threadId = impl->thread.get_id();
}

SerialQueue::~SerialQueue()
{
    // Pending timers are dropped unrun. Destroying their captures may call back into this queue,
    // which would deadlock with the mutex held.
    decltype(impl->timers) dropped; // released outside the lock
    {
        std::lock_guard lock(impl->mutex);
        impl->stopping = true;
        dropped.swap(impl->timers);
        impl->timerDeadlines.clear();
    }
    dropped.clear();
    impl->wake();
    // A thread cannot join itself. From any other thread the destructor waits until the blocks
    // already queued and the cancel handlers have run.
    if (isCurrent())
        impl->thread.detach();
    else
        impl->thread.join();
}

const std::string& SerialQueue::label() const
{
    return impl->label;
}

bool SerialQueue::isCurrent() const
{
    return impl->threadId.load() == std::this_thread::get_id();
}

void SerialQueue::async(std::function<void()> block)
{
    impl->post(std::move(block));
}

namespace {
// Leaves the group when the block has run or was dropped unrun.
struct GroupTicket {
    Group group;
    explicit GroupTicket(Group g) : group(std::move(g)) { group.enter(); }
    ~GroupTicket() { group.leave(); }
};
} // namespace

void SerialQueue::async(Group& group, std::function<void()> block)
{
    // Enters the group before the block is queued, so a wait() right after this call already
    // counts it. It is shared because std::function needs copyable captures.
    auto ticket = std::make_shared<GroupTicket>(group);
    impl->post([ticket, block = std::move(block)] { block(); });
}

bool SerialQueue::sync(const std::function<void()>& block)
{
    // Waiting here for the queue's own thread would never end, so the block is refused unrun.
    if (isCurrent())
        return false;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
    {
        std::lock_guard lock(impl->mutex);
        // Checked under the same lock as the push: a block queued before `stopping` is set still
        // runs, because run() empties the queue before it exits.
        if (impl->stopping)
            return false;
        impl->blocks.push_back([&] {
            block();
            // Notifying with `m` held keeps the waiter from returning and destroying `cv` during
            // the call.
            std::lock_guard l(m);
            ran = true;
            done = true;
            cv.notify_all();
        });
    }
    impl->wake();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return ran;
}

SerialQueue::TimerId SerialQueue::after(std::chrono::milliseconds delay, std::function<void()> block)
{
    // A negative delay counts as 0.
    const auto deadline = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    std::lock_guard lock(impl->mutex);
    if (impl->stopping)
        return 0;
    const TimerId id = impl->nextTimerId++;
    // Worked out before the insertion. With a timer due in 500 ms, a new one at 200 ms rearms the
    // timerfd, while one at 800 ms leaves it alone.
    const bool earliest = impl->timers.empty() || deadline < impl->timers.begin()->first.first;
    impl->timers.emplace(std::make_pair(deadline, id), std::move(block));
    impl->timerDeadlines.emplace(id, deadline);
    if (earliest)
        impl->rearmTimerLocked();
    return id;
}

bool SerialQueue::cancelTimer(TimerId id)
{
    // Declared before the lock and so destroyed after it is released; the block's captures may
    // call the queue again.
    std::function<void()> dropped;
    std::lock_guard lock(impl->mutex);
    // An id that has run, is running or was cancelled before is no longer listed.
    auto it = impl->timerDeadlines.find(id);
    if (it == impl->timerDeadlines.end())
        return false;
    auto t = impl->timers.find({it->second, id});
    if (t != impl->timers.end()) {
        dropped = std::move(t->second);
        impl->timers.erase(t);
    }
    // The timerfd stays armed for the old deadline; at worst the thread wakes once, finds nothing
    // due and rearms.
    impl->timerDeadlines.erase(it);
    return true;
}

std::shared_ptr<FdSource> SerialQueue::watchFd(int fd, std::uint32_t events,
                                               std::function<void(std::uint32_t)> handler,
                                               std::function<void()> onCancel)
{
    // `false` leaves the descriptor with the caller, who must close it. readSource passes `true`
    // and hands it over.
    auto source = std::make_shared<Source>(impl, fd, events & (kFdReadable | kFdWritable | kFdHangup), false,
                                           std::move(handler), std::move(onCancel));
    // From another thread the source is returned before it is attached; cancelling it in between
    // is handled by attach().
    impl->onQueue([q = impl, source] { q->attach(source); });
    return source;
}

std::shared_ptr<FdSource> SerialQueue::readSource(int fd, std::function<void()> handler, std::function<void()> onCancel)
{
    auto source = std::make_shared<Source>(
        impl, fd, kFdReadable, true, [h = std::move(handler)](std::uint32_t) { h(); }, std::move(onCancel));
    impl->onQueue([q = impl, source] { q->attach(source); });
    return source;
}

// ---- Group ----

struct Group::State {
    std::mutex mutex; // guards count and waiters
    std::condition_variable cv;
    long count = 0;
    // Held weakly: if a queue's state is gone when the count reaches 0, its block is dropped.
    std::vector<std::pair<std::weak_ptr<SerialQueue::Impl>, std::function<void()>>> waiters;
};

Group::Group() : state(std::make_shared<State>()) {}

void Group::enter()
{
    std::lock_guard lock(state->mutex);
    ++state->count;
}

void Group::leave()
{
    // Blocks are moved here under the lock and posted after it, so the group's and a queue's mutex
    // are not held together.
    decltype(state->waiters) ready;
    {
        std::lock_guard lock(state->mutex);
        // A leave() at count 0 is ignored, so the count never goes negative.
        if (state->count > 0 && --state->count == 0) {
            ready.swap(state->waiters);
            state->cv.notify_all();
        }
    }
    for (auto& [queue, block] : ready)
        if (auto q = queue.lock())
            q->post(std::move(block));
}

bool Group::waitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, timeout, [&] { return state->count == 0; });
}

void Group::wait()
{
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->count == 0; });
}

void Group::notify(SerialQueue& queue, std::function<void()> block)
{
    {
        std::lock_guard lock(state->mutex);
        // Tested under the lock that leave() takes, so the last leave cannot slip in between the
        // test and the insertion and strand the block.
        if (state->count > 0) {
            state->waiters.emplace_back(queue.impl, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

// ---- Semaphore ----

struct Semaphore::State {
    std::mutex mutex; // guards count
    std::condition_variable cv;
    long count = 0;
};

Semaphore::Semaphore(long initial) : state(std::make_unique<State>())
{
    state->count = initial;
}

Semaphore::~Semaphore() = default;

void Semaphore::signal()
{
    std::lock_guard lock(state->mutex);
    ++state->count;
    state->cv.notify_one();
}

bool Semaphore::waitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(state->mutex);
    if (!state->cv.wait_for(lock, timeout, [&] { return state->count > 0; }))
        return false;
    // Taken under the same lock as the test, so one signal lets exactly one waiter through.
    --state->count;
    return true;
}

} // namespace sonvale
