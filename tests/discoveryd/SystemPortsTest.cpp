// The daemon's ports on real sockets and the real serial queue: the loopback
// probe and the client connection.
#include "discoveryd/SystemPorts.h"

#include "platform/IpcSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace sonvale;
using namespace sonvale::discoveryd;
using namespace std::chrono_literals;

// Results handed from the queue to the test thread.
template <class T>
class Inbox {
public:
    // Called from callbacks on the queue's thread while the test thread may already be blocked in
    // wait, so each access to items takes the mutex.
    void put(T value)
    {
        std::lock_guard lock(mutex);
        items.push_back(std::move(value));
        cv.notify_all();
    }
    // Waits for the n-th item (0-based); fails the test after 20 s.
    std::optional<T> wait(std::size_t n)
    {
        std::unique_lock lock(mutex);
        // The predicate is checked under the lock before sleeping, so an item put earlier is found
        // at once. wait(2) needs three items. On timeout the empty optional makes the caller's
        // ASSERT or EXPECT fail.
        if (!cv.wait_for(lock, 20s, [&] { return items.size() > n; }))
            return std::nullopt;
        // Items are copied out and never removed, so the same index can be waited for again and
        // later indexes keep their meaning.
        return items[n];
    }
    // A snapshot that does not wait. Tests that prove nothing more arrived first run an empty turn
    // on the queue, then compare this count.
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return items.size();
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<T> items;
};

// Owns its descriptor and closes it on destruction, so it must not be copied: both copies would
// close the same number.
struct TcpListener {
    int fd = -1;
    std::uint16_t port = 0;
    // With wanted left at 0 the kernel picks a free port, and getsockname below reads it back, so
    // tests running side by side do not collide.
    TcpListener(int family, int backlog, std::uint16_t wanted = 0)
    {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Large enough for either address family. It is filled through one view for bind, then
        // overwritten by getsockname and read through the same view.
        sockaddr_storage addr {};
        socklen_t len;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(wanted);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(wanted);
            len = sizeof *a;
        }
        // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << errno;
        EXPECT_EQ(::listen(fd, backlog), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    ~TcpListener() { ::close(fd); }
};

// A port with nothing listening: bound, never listened on.
struct ClosedPort {
    // Kept open for the object's lifetime: while it is bound, the kernel will not give the port to
    // another automatic bind, so a connect goes on being refused.
    int fd;
    std::uint16_t port;
    ClosedPort()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
};

// The production bound, in real time: a listener whose queue is full holds
// the connect until the probe gives up, after one second.
TEST(LoopbackProbe, ProductionBoundIsOneSecondPerAddress)
{
    SerialQueue queue("probe-bound");
    QueueLoopbackProbe probe(queue);
    // On Linux a backlog of 0 still admits one finished connection, so the four fillers below are
    // more than enough to fill the queue. Nothing here calls accept.
    TcpListener full(AF_INET, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that a filler whose handshake stalls does not stop the test thread. The
        // sockets stay open until the end, since they are what occupies the queue.
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(full.port);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    Inbox<std::pair<ProbeResult, std::chrono::steady_clock::duration>> results;
    std::unique_ptr<Cancellable> handle;
    // Taken before the hand-over to the queue, so the measured time covers the whole wait and can
    // only be longer than the probe's own.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(queue.sync([&] {
        handle = probe.connect(AF_INET, full.port, [&](ProbeResult r) {
            results.put({r, std::chrono::steady_clock::now() - began});
        });
    }));
    const auto r = results.wait(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.error, ETIMEDOUT);
    // The lower limit leaves 50 ms of slack under one second, the upper one is loose for a loaded
    // machine: 1.02 s passes, 0.9 s fails.
    EXPECT_GE(r->second, 950ms);
    EXPECT_LT(r->second, 5s);
    // The handle is dropped on the queue, where it was made, while results and began, which the
    // callback refers to, still exist.
    ASSERT_TRUE(queue.sync([&] { handle.reset(); }));
    for (const int f : fillers)
        ::close(f);
}

TEST(LoopbackProbe, ListeningClosedAndFullBacklog)
{
    SerialQueue queue("probe-test");
    // A 300 ms bound in place of the default keeps the hanging case short; the default has its own
    // test above.
    QueueLoopbackProbe probe(queue, 300ms);
    Inbox<ProbeResult> results;
    // Each handle is kept after its result is in, because dropping one early silences its probe,
    // as the last case shows.
    std::vector<std::unique_ptr<Cancellable>> handles;
    // Each probe but the last is waited for before the next starts, so the index in results
    // matches the starting order. A failed ASSERT in here leaves only the lambda, not the test.
    auto start = [&](int family, std::uint16_t port) {
        ASSERT_TRUE(queue.sync([&] { handles.push_back(probe.connect(family, port, [&](ProbeResult r) { results.put(r); })); }));
    };

    TcpListener v4(AF_INET, 16);
    start(AF_INET, v4.port);
    auto r = results.wait(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);
    EXPECT_FALSE(r->socketFailed);

    ClosedPort closed;
    start(AF_INET, closed.port);
    r = results.wait(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, ECONNREFUSED);

    TcpListener v6(AF_INET6, 16);
    start(AF_INET6, v6.port);
    r = results.wait(2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);

    // A listener that never accepts, its queue full: the connect hangs until
    // the bound ends it.
    TcpListener full(AF_INET, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(full.port);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    start(AF_INET, full.port);
    r = results.wait(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, ETIMEDOUT);

    // Dropped before its end: never reported.
    start(AF_INET, full.port);
    // back() is the handle start has just added, so this cancels the probe still hanging on the
    // full listener.
    ASSERT_TRUE(queue.sync([&] { handles.back().reset(); }));
    // Twice the 300 ms bound: a probe that had not been cancelled would have reported ETIMEDOUT by
    // now.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(queue.sync([] {}));
    EXPECT_EQ(results.size(), 4u);

    for (const int f : fillers)
        ::close(f);
    ASSERT_TRUE(queue.sync([&] { handles.clear(); }));
}

struct LinkEvents {
    // One inbox for all three kinds, so the tests can check their order as well as their number.
    Inbox<std::string> events; // "message <id>", "error <text>", "closed"
};

// Makes and starts the link in a single turn of the queue. The callbacks keep a reference to out,
// so it must outlive the link. The link takes over fd: the tests close only the other end.
std::unique_ptr<ClientLink> startLink(SerialQueue& queue, int fd, LinkEvents& out)
{
    std::unique_ptr<ClientLink> link;
    EXPECT_TRUE(queue.sync([&] {
        link = makeSocketClientLink(queue, fd, ipc::PeerCredentials{42, 1000, 29, {}});
        link->start({[&out](Result<ipc::Message> m) {
                         out.events.put(m.ok() ? "message " + std::to_string(m->id) : "error " + m.error().text);
                     },
            [&out] { out.events.put("closed"); }});
    }));
    return link;
}

// A well-formed request in which only the id varies; the id comes back in the "message <id>" event
// and tells the requests apart.
ipc::Message request(std::uint64_t id)
{
    ipc::Message m;
    m.id = id;
    m.wantsReply = true;
    ipc::Dictionary d;
    d.insert("op", ipc::Value::string("hello"));
    m.body = ipc::Value::dictionary(d);
    return m;
}

TEST(SocketClientLink, DeliversPausesRepliesAndCloses)
{
    int fds[2];
    // SOCK_SEQPACKET keeps packet boundaries, so the four junk bytes sent later arrive as a packet
    // of their own and cannot run into request 2.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    const int peer = fds[1];
    SerialQueue queue("link-test");
    LinkEvents out;
    auto link = startLink(queue, fds[0], out);
    EXPECT_EQ(link->peer().pid, 42);

    ASSERT_TRUE(ipc::sendMessage(peer, request(1)).ok());
    EXPECT_EQ(out.events.wait(0), "message 1");

    ASSERT_TRUE(queue.sync([&] { link->setReading(false); }));
    ASSERT_TRUE(ipc::sendMessage(peer, request(2)).ok());
    ASSERT_TRUE(ipc::sendRaw(peer, reinterpret_cast<const std::uint8_t*>("junk"), 4).ok());
    // Time for a link that ignored the pause to pick up the two waiting packets; the empty turn
    // after it lets the queue finish before the count.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(queue.sync([] {}));
    EXPECT_EQ(out.events.size(), 1u) << "nothing is taken while paused";
    ASSERT_TRUE(queue.sync([&] { link->setReading(true); }));
    EXPECT_EQ(out.events.wait(1), "message 2");
    // Asserted first because the next line dereferences the result. Only the prefix is compared,
    // so the wording of the error may change.
    ASSERT_TRUE(out.events.wait(2));
    EXPECT_EQ(out.events.wait(2)->rfind("error ", 0), 0u);

    ipc::Message reply;
    reply.id = 2;
    reply.isReply = true;
    reply.body = ipc::Value::dictionary({});
    // Sent after the junk packet was reported: an undecodable packet yields an error event but
    // leaves the link open for replies.
    ASSERT_TRUE(queue.sync([&] { link->send(reply); }));
    ipc::Received got = ipc::receiveMessage(peer);
    ASSERT_EQ(got.kind, ipc::Received::Kind::message);
    EXPECT_EQ(got.message.id, 2u);
    EXPECT_TRUE(got.message.isReply);

    ::close(peer);
    EXPECT_EQ(out.events.wait(3), "closed");
    // A reply to a peer that is gone is dropped quietly.
    ASSERT_TRUE(queue.sync([&] {
        link->send(reply);
        link.reset();
    }));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(queue.sync([] {}));
    // Message 1, message 2, the error and the close. The failed send adds no fifth event.
    EXPECT_EQ(out.events.size(), 4u);
}

// A client that leaves while its request is being checked (the link paused):
// the close is reported at once, and what it sent before is never delivered.
TEST(SocketClientLink, PeerLeavingWhilePausedIsReportedAtOnce)
{
    // Both ways of leaving: a full close, and a shutdown of the sending side that keeps the peer's
    // descriptor open, which is why only that round closes it at the end.
    for (const bool halfClose : {false, true}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        SerialQueue queue("link-test");
        LinkEvents out;
        auto link = startLink(queue, fds[0], out);
        ASSERT_TRUE(queue.sync([&] { link->setReading(false); }));
        ASSERT_TRUE(ipc::sendMessage(fds[1], request(7)).ok());
        if (halfClose)
            ::shutdown(fds[1], SHUT_WR);
        else
            ::close(fds[1]);
        EXPECT_EQ(out.events.wait(0), "closed") << halfClose;
        ASSERT_TRUE(queue.sync([&] {
            // Reading is turned on again after the close was reported, to show that request 7,
            // sent before it, still does not come out.
            link->setReading(true);
            link.reset();
        }));
        ASSERT_TRUE(queue.sync([] {}));
        EXPECT_EQ(out.events.size(), 1u) << halfClose;
        if (halfClose)
            ::close(fds[1]);
    }
}

// The hang-up is known before its report is handled: nothing is published
// for a client already gone.
TEST(SocketClientLink, HungUpSeesAHangUpNotYetReported)
{
    for (const bool halfClose : {false, true}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        SerialQueue queue("link-test");
        LinkEvents out;
        auto link = startLink(queue, fds[0], out);
        ASSERT_TRUE(queue.sync([&] {
            link->setReading(false);
            EXPECT_FALSE(link->hungUp()) << halfClose;
            if (halfClose)
                ::shutdown(fds[1], SHUT_WR);
            else
                ::close(fds[1]);
            // Still inside this turn: the close cannot have been handled.
            EXPECT_TRUE(link->hungUp()) << halfClose;
        }));
        // Asking hungUp does not use up the event: the close is still reported once the queue gets
        // to it.
        EXPECT_EQ(out.events.wait(0), "closed") << halfClose;
        ASSERT_TRUE(queue.sync([&] { link.reset(); }));
        if (halfClose)
            ::close(fds[1]);
    }
}

TEST(SocketClientLink, CancelReportsOneCloseAndDestroyingReportsNone)
{
    for (const bool destroyInstead : {false, true}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        SerialQueue queue("link-test");
        LinkEvents out;
        auto link = startLink(queue, fds[0], out);
        ASSERT_TRUE(queue.sync([&] {
            if (destroyInstead) {
                link.reset();
            } else {
                link->cancel();
                // The second cancel must add nothing; the count at the end of this round is still
                // one.
                link->cancel();
            }
        }));
        // The daemon's side is closed either way.
        char byte;
        // Polls for up to 200 times 10 ms, about 2 s. EAGAIN means the other end is still open;
        // any other result ends the loop.
        for (int i = 0; i < 200 && ::recv(fds[1], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN; ++i)
            std::this_thread::sleep_for(10ms);
        // End of file is returned again on each recv, so repeating the call is fine. If the loop
        // ran out, this gives -1 and fails.
        EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0) << destroyInstead;
        ASSERT_TRUE(queue.sync([] {}));
        if (destroyInstead) {
            EXPECT_EQ(out.events.size(), 0u);
        } else {
            EXPECT_EQ(out.events.wait(0), "closed");
            // Destroying a link that was already cancelled must not report a second close.
            ASSERT_TRUE(queue.sync([&] { link.reset(); }));
            EXPECT_EQ(out.events.size(), 1u);
        }
        ::close(fds[1]);
    }
}

} // namespace
