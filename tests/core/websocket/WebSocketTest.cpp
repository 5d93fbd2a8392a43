// Both ends of a connection: callbacks, send from many threads, buffered
// amount, close, reset and destruction while callbacks run, client errors.
#include "tests/core/websocket/WsTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace wstest;

TEST(WebSocket, MessagesArriveInOrderWithTheirKindKept)
{
    EchoServer server;
    Events events;
    auto ws = openClient(server.url(), events);
    for (int i = 0; i < 200; ++i) {
        if (i % 2 == 0)
            ws->send(std::to_string(i));
        else
            ws->send(rtc::binary(static_cast<std::size_t>(i), rtc::byte{7}));
    }
    ASSERT_TRUE(eventually([&] { return events.snapshot().size() == 201; }));
    const auto seen = events.snapshot();
    EXPECT_EQ(seen[0], "open");
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i) + 1],
                  i % 2 == 0 ? "text:" + std::to_string(i) : "binary:" + std::to_string(i));
}

TEST(WebSocket, SendThrowsUnlessOpen)
{
    rtc::WebSocket never;
    EXPECT_THROW(never.send(std::string("x")), std::runtime_error);
    EXPECT_FALSE(never.isOpen());

    EchoServer server;
    Events events;
    auto ws = openClient(server.url(), events);
    ws->close();
    EXPECT_THROW(ws->send(std::string("late")), std::runtime_error);
    EXPECT_TRUE(events.waitFor("closed"));
    EXPECT_TRUE(ws->isClosed());
    ws->close(); // idempotent
    EXPECT_EQ(events.count("closed"), 1);
    EXPECT_EQ(events.count("error"), 0);
}

TEST(WebSocket, OneSharedBufferReachesEverySocketIntactAndIsReleasedOnceWritten)
{
    rtc::WebSocket never;
    EXPECT_THROW(never.send(std::make_shared<const rtc::binary>(4)), std::runtime_error);

    EchoServer server({}, false);
    constexpr int kClients = 3;
    Events events[kClients];
    std::vector<std::shared_ptr<rtc::WebSocket>> clients, serverSides;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(openClient(server.url(), events[i]));
        serverSides.push_back(server.client(static_cast<std::size_t>(i)));
        ASSERT_NE(serverSides.back(), nullptr);
        ASSERT_TRUE(eventually([&] { return serverSides.back()->isOpen(); }));
    }
    rtc::binary bytes(70000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<rtc::byte>(i * 31 + 5);
    auto shared = std::make_shared<const rtc::binary>(bytes);
    for (auto& ws : serverSides) {
        ws->send(std::string("before"));
        ws->send(shared);
        ws->send(rtc::binary(3, rtc::byte{9}));
    }
    for (auto& e : events) {
        ASSERT_TRUE(eventually([&] { return e.snapshot().size() == 4; }));
        const auto seen = e.snapshot();
        EXPECT_EQ(seen[1], "text:before");
        EXPECT_EQ(seen[2], "binary:70000");
        EXPECT_EQ(seen[3], "binary:3");
        ASSERT_EQ(e.binaries().size(), 2u);
        EXPECT_EQ(e.binaries()[0], bytes);
    }
    // Written everywhere: the layer holds no reference any more.
    EXPECT_TRUE(eventually([&] { return shared.use_count() == 1; }));
    for (auto& ws : serverSides)
        EXPECT_EQ(ws->bufferedAmount(), 0u);
}

TEST(WebSocket, OpenRejectsWhatIsNotAWebSocketUrl)
{
    for (const char* bad : {"http://127.0.0.1/", "ws://", "ws://host:0/", "ws://host:70000/", "ws://[::1/"}) {
        rtc::WebSocket ws;
        EXPECT_THROW(ws.open(bad), std::invalid_argument) << bad;
    }
}

TEST(WebSocket, SendsFromSeveralThreadsKeepEachThreadsOrderWhilePeerReadsSlowly)
{
    rtc::WebSocketServerConfiguration config;
    EchoServer server(config, false);
    Events client;
    auto ws = openClient(server.url(), client);
    auto peer = server.client(0);
    ASSERT_TRUE(peer);
    std::mutex mutex;
    std::vector<std::string> got;
    peer->onMessage([](rtc::binary) {}, [&](std::string text) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(mutex);
        got.push_back(std::move(text));
    });
    constexpr int kThreads = 4, kEach = 250;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ws->send(std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& s : senders)
        s.join();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return got.size() == kThreads * kEach;
    }));
    std::vector<int> next(kThreads, 0);
    std::lock_guard lock(mutex);
    for (const auto& text : got) {
        const int t = std::stoi(text.substr(0, text.find(':')));
        const int i = std::stoi(text.substr(text.find(':') + 1));
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << text;
    }
    EXPECT_TRUE(eventually([&] { return ws->bufferedAmount() == 0; }));
}

TEST(WebSocket, BufferedAmountCountsWholeMessagesWhilePeerDoesNotReadThenReturnsToZero)
{
    EchoServer server({}, false);
    // A raw client with a small receive buffer that stops reading after the upgrade.
    const auto [fd, ws] = connectRawUpgraded(server, 0, 4096);
    ASSERT_GE(fd, 0);

    constexpr std::size_t kSize = 16384, kCount = 2000;
    for (std::size_t i = 0; i < kCount; ++i)
        ws->send(rtc::binary(kSize, rtc::byte{1}));
    // The kernel takes what its buffers hold; the rest waits in the queue,
    // counted exactly, whole messages only.
    EXPECT_GT(ws->bufferedAmount(), 0u);
    std::this_thread::sleep_for(200ms);
    const std::size_t stuck = ws->bufferedAmount();
    EXPECT_GT(stuck, 0u);
    EXPECT_EQ(stuck % kSize, 0u);
    EXPECT_LE(stuck, kCount * kSize);

    // Draining lets it fall to zero.
    std::size_t total = 0;
    std::thread drain([&] {
        char buffer[65536];
        while (total < kCount * kSize) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            total += static_cast<std::size_t>(n);
        }
    });
    EXPECT_TRUE(eventually([&] { return ws->bufferedAmount() == 0; }));
    drain.join();
    EXPECT_GE(total, kCount * kSize);
    ::close(fd);
}

// The server writes messages itself while Beast answers pings: a pong asked
// for while a message is half written goes out after that message, and every
// frame stays whole and in order.
TEST(WebSocket, PongDuringAStalledMessageWaitsForItsEndAndFramesStayWhole)
{
    EchoServer server({}, false);
    const auto [fd, ws] = connectRawUpgraded(server, 0, 4096);
    ASSERT_GE(fd, 0);
    constexpr std::size_t kSize = 50000, kCount = 200;
    for (std::size_t i = 0; i < kCount; ++i)
        ws->send(rtc::binary(kSize, static_cast<rtc::byte>(i)));
    // The client reads nothing yet: the server is stuck inside a message.
    ASSERT_TRUE(eventually([&] { return ws->bufferedAmount() > 0; }));
    std::this_thread::sleep_for(100ms);
    const unsigned char ping[] = {0x89, 0x82, 1, 2, 3, 4, 'p' ^ 1, '1' ^ 2}; // masked "p1"
    ASSERT_EQ(::send(fd, ping, sizeof ping, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof ping));
    std::this_thread::sleep_for(100ms);

    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> in;
    std::size_t at = 0, binaries = 0, pongs = 0;
    bool whole = true;
    std::uint8_t chunk[65536];
    while (binaries < kCount || pongs < 1) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        in.insert(in.end(), chunk, chunk + n);
        for (;;) { // whole frames only
            if (in.size() - at < 2)
                break;
            std::size_t len = in[at + 1] & 0x7F, head = 2;
            if (len == 126) {
                if (in.size() - at < 4)
                    break;
                len = (std::size_t{in[at + 2]} << 8) | in[at + 3];
                head = 4;
            } else if (len == 127) {
                if (in.size() - at < 10)
                    break;
                len = 0;
                for (int i = 0; i < 8; ++i)
                    len = (len << 8) | in[at + 2 + i];
                head = 10;
            }
            if (in.size() - at < head + len)
                break;
            const std::uint8_t* payload = &in[at + head];
            if (in[at] == 0x82) {
                whole = whole && len == kSize &&
                        std::all_of(payload, payload + len, [&](std::uint8_t b) { return b == binaries; });
                ++binaries;
            } else if (in[at] == 0x8A) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), len), "p1");
                ++pongs;
            } else {
                ADD_FAILURE() << "unexpected frame byte " << int{in[at]};
                whole = false;
            }
            at += head + len;
        }
    }
    EXPECT_TRUE(whole);
    EXPECT_EQ(binaries, kCount);
    EXPECT_EQ(pongs, 1u);
    EXPECT_TRUE(eventually([&] { return ws->bufferedAmount() == 0; }));
    ::close(fd);
}

// The peer closes while the server is stuck inside a backlog: the server's
// close frame follows a whole message and nothing comes after it.
TEST(WebSocket, PeerCloseDuringABacklogIsAnsweredAfterAWholeMessage)
{
    EchoServer server({}, false);
    const auto [fd, ws] = connectRawUpgraded(server, 0, 4096);
    ASSERT_GE(fd, 0);
    Events events;
    events.attach(*ws);
    constexpr std::size_t kSize = 50000, kCount = 200;
    for (std::size_t i = 0; i < kCount; ++i)
        ws->send(rtc::binary(kSize, static_cast<rtc::byte>(i)));
    ASSERT_TRUE(eventually([&] { return ws->bufferedAmount() > 0; }));
    std::this_thread::sleep_for(100ms);
    const unsigned char close[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2}; // masked, code 1000
    ASSERT_EQ(::send(fd, close, sizeof close, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof close));

    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> in;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break; // the server's TCP close (or the time limit)
        in.insert(in.end(), chunk, chunk + n);
    }
    std::size_t at = 0, binaries = 0, closes = 0, afterClose = 0;
    bool whole = true;
    while (in.size() - at >= 2) {
        std::size_t len = in[at + 1] & 0x7F, head = 2;
        if (len == 126) {
            len = (std::size_t{in[at + 2]} << 8) | in[at + 3];
            head = 4;
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | in[at + 2 + i];
            head = 10;
        }
        if (in.size() - at < head + len) {
            whole = false; // a frame cut short
            break;
        }
        if (closes > 0)
            ++afterClose;
        if (in[at] == 0x82) {
            whole = whole && len == kSize && in[at + head] == binaries && in[at + head + len - 1] == binaries;
            ++binaries;
        } else if (in[at] == 0x88) {
            ++closes;
        } else {
            whole = false;
        }
        at += head + len;
    }
    EXPECT_TRUE(whole);
    EXPECT_EQ(at, in.size());
    EXPECT_EQ(closes, 1u);
    EXPECT_EQ(afterClose, 0u);
    EXPECT_GT(binaries, 0u);
    EXPECT_LE(binaries, kCount);
    EXPECT_TRUE(events.waitFor("closed"));
    EXPECT_EQ(ws->bufferedAmount(), 0u);
    ::close(fd);
}

TEST(WebSocket, CloseSendsWhatWasQueuedFirst)
{
    EchoServer server({}, false);
    Events client;
    auto ws = openClient(server.url(), client);
    auto peer = server.client(0);
    ASSERT_TRUE(peer);
    Events peerEvents;
    peerEvents.attach(*peer);
    constexpr int kCount = 500;
    for (int i = 0; i < kCount; ++i)
        ws->send(rtc::binary(4096, static_cast<rtc::byte>(i & 0xff)));
    ws->close();
    ASSERT_TRUE(peerEvents.waitFor("closed"));
    const auto got = peerEvents.binaries();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)][0], static_cast<rtc::byte>(i & 0xff));
    EXPECT_TRUE(client.waitFor("closed"));
    EXPECT_EQ(client.count("error"), 0);
}

TEST(WebSocket, CloseIsBoundedWhenThePeerStopsReading)
{
    rtc::WebSocketServerConfiguration config;
    config.connectionTimeout = std::chrono::milliseconds(300);
    EchoServer server(config, false);
    const auto [fd, ws] = connectRawUpgraded(server, 0, 4096);
    ASSERT_GE(fd, 0);
    Events events;
    events.attach(*ws);
    for (int i = 0; i < 400; ++i)
        ws->send(rtc::binary(16384, rtc::byte{2}));
    const auto start = std::chrono::steady_clock::now();
    ws->close();
    EXPECT_TRUE(events.waitFor("closed"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ws->bufferedAmount(), 0u);
    ::close(fd);
}

TEST(WebSocket, CloseDuringSendsFromOtherThreads)
{
    EchoServer server;
    for (int round = 0; round < 5; ++round) {
        Events events;
        auto ws = openClient(server.url(), events);
        std::atomic<int> refused{0};
        std::vector<std::thread> senders;
        // Each sender goes on until the closing socket refuses it (bounded in time).
        for (int t = 0; t < 3; ++t)
            senders.emplace_back([&] {
                const auto end = std::chrono::steady_clock::now() + kWait;
                while (std::chrono::steady_clock::now() < end) {
                    try {
                        ws->send(rtc::binary(1000, rtc::byte{3}));
                    } catch (const std::runtime_error&) {
                        ++refused;
                        return;
                    }
                    std::this_thread::sleep_for(20us);
                }
            });
        std::this_thread::sleep_for(20ms);
        ws->close();
        for (auto& s : senders)
            s.join();
        EXPECT_TRUE(events.waitFor("closed"));
        EXPECT_EQ(refused.load(), 3);
        EXPECT_EQ(ws->bufferedAmount(), 0u);
        EXPECT_EQ(events.count("error"), 0) << events.error();
    }
}

TEST(WebSocket, NoCallbackRunsAfterResetOrDestructionReturns)
{
    EchoServer server({}, false);
    for (int round = 0; round < 5; ++round) {
        Events opened;
        auto ws = openClient(server.url(), opened);
        auto peer = server.client(static_cast<std::size_t>(round));
        // The server's side opens a moment after the client's.
        ASSERT_TRUE(peer && eventually([&] { return peer->isOpen(); }));
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
        std::atomic<int> calls{0};
        ws->onMessage([&](rtc::message_variant) {
            if (gone.load())
                ++late;
            ++calls;
            std::this_thread::sleep_for(1ms);
        });
        std::atomic<bool> flood{true};
        std::thread sender([&] {
            while (flood.load()) {
                try {
                    peer->send(std::string("tick"));
                } catch (const std::runtime_error&) {
                    return;
                }
                std::this_thread::sleep_for(100us);
            }
        });
        ASSERT_TRUE(eventually([&] { return calls.load() > 3; }));
        if (round % 2 == 0)
            ws->resetCallbacks();
        else
            ws.reset(); // destroys the handle while a callback may be running
        gone = true;
        std::this_thread::sleep_for(30ms);
        flood = false;
        sender.join();
        EXPECT_EQ(late.load(), 0);
    }
}

TEST(WebSocket, CallbackMayDropTheLastHandleOfItsOwnSocket)
{
    EchoServer server;
    auto holder = std::make_shared<std::shared_ptr<rtc::WebSocket>>();
    std::atomic<bool> done{false};
    *holder = std::make_shared<rtc::WebSocket>();
    (*holder)->onOpen([holder] { (*holder)->send(std::string("bye")); });
    (*holder)->onMessage([holder, &done](rtc::message_variant) {
        holder->reset(); // the handle dies inside its own callback
        done = true;
    });
    (*holder)->open(server.url());
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(WebSocket, InboundMessageOverTheLimitClosesTheClient)
{
    EchoServer server;
    Events events;
    rtc::WebSocketConfiguration config;
    config.maxMessageSize = 1000;
    auto ws = openClient(server.url(), events, config);
    ws->send(rtc::binary(1000, rtc::byte{0}));
    EXPECT_TRUE(events.waitFor("binary:1000"));
    ws->send(rtc::binary(1001, rtc::byte{0}));
    EXPECT_TRUE(events.waitFor("closed"));
    EXPECT_NE(events.error().find("WebSocket"), std::string::npos) << events.error();
}

// Client connection failures carry the words the relay code classifies.
TEST(WebSocket, ConnectionFailuresNameTheirStage)
{
    struct Case {
        const char* name;
        std::function<void(RawListener&)> peer; // runs on its own thread
        bool listen;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"refused", nullptr, false, "TCP connection to 127.0.0.1:"},
        {"silent upgrade",
         [](RawListener& l) {
             const int fd = l.accept();
             readUntil(fd, "\r\n\r\n");
             std::this_thread::sleep_for(1500ms);
             ::close(fd);
         },
         true, "timed out"},
        {"upgrade refused",
         [](RawListener& l) {
             const int fd = l.accept();
             readUntil(fd, "\r\n\r\n");
             sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
             readSome(fd, 2000ms);
             ::close(fd);
         },
         true, "WebSocket upgrade refused: HTTP 404"},
    };
    for (const auto& c : cases) {
        auto listener = std::make_unique<RawListener>();
        const uint16_t port = listener->port;
        if (!c.listen)
            listener.reset(); // nothing listens there any more
        std::thread peer;
        if (c.peer)
            peer = std::thread([&] { c.peer(*listener); });
        Events events;
        rtc::WebSocketConfiguration config;
        config.connectionTimeout = std::chrono::milliseconds(500);
        auto ws = std::make_shared<rtc::WebSocket>(config);
        events.attach(*ws);
        ws->open("ws://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_TRUE(events.waitFor("closed")) << c.name;
        EXPECT_NE(events.error().find(c.expected), std::string::npos) << c.name << ": " << events.error();
        EXPECT_EQ(events.count("open"), 0) << c.name;
        const auto seen = events.snapshot();
        EXPECT_EQ(seen.back(), "closed") << c.name; // the error comes first
        if (peer.joinable())
            peer.join();
    }
}

TEST(WebSocket, UnansweredPingsEndTheConnection)
{
    // A peer that reads the pings but never answers, and one that stops
    // reading while the client's data fills the path (its pings then cannot
    // even be written: they are unanswered all the same).
    for (const bool peerReads : {true, false}) {
        SCOPED_TRACE(peerReads ? "peer reads" : "peer stalled");
        RawListener listener(peerReads ? 0 : 4096);
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            const int fd = listener.accept();
            const std::string request = readUntil(fd, "\r\n\r\n");
            sendAll(fd, upgradeAnswerFor(request));
            while (!stop.load()) {
                if (peerReads)
                    readSome(fd, 50ms); // reads pings, never answers
                else
                    std::this_thread::sleep_for(10ms);
            }
            ::close(fd);
        });
        Events events;
        rtc::WebSocketConfiguration config;
        config.pingInterval = std::chrono::milliseconds(100);
        config.maxOutstandingPings = 2;
        auto ws = openClient("ws://127.0.0.1:" + std::to_string(listener.port) + "/", events, config);
        // The pings may end the connection before all of this is queued.
        for (int i = 0; !peerReads && i < 200 && ws->isOpen(); ++i) {
            try {
                ws->send(rtc::binary(65536, rtc::byte{4}));
            } catch (const std::runtime_error&) {
            }
        }
        EXPECT_TRUE(events.waitFor("closed"));
        EXPECT_NE(events.error().find("timed out"), std::string::npos) << events.error();
        stop = true;
        peer.join();
    }
}

TEST(WebSocket, AnsweredPingsKeepTheConnection)
{
    EchoServer server;
    Events events;
    rtc::WebSocketConfiguration config;
    config.pingInterval = std::chrono::milliseconds(50);
    config.maxOutstandingPings = 1;
    auto ws = openClient(server.url(), events, config);
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(ws->isOpen()) << events.error();
}

TEST(WebSocket, CloseWhilePingsAndSendsAreUnderWay)
{
    EchoServer server;
    rtc::WebSocketConfiguration config;
    config.pingInterval = std::chrono::milliseconds(1);
    for (int round = 0; round < 20; ++round) {
        Events events;
        auto ws = openClient(server.url(), events, config);
        for (int i = 0; i < 20; ++i)
            ws->send(rtc::binary(2000, rtc::byte{1}));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        ws->close();
        EXPECT_TRUE(events.waitFor("closed"));
        EXPECT_EQ(events.count("error"), 0) << events.error();
    }
}

TEST(WebSocket, WritingToAVanishedPeerRaisesNoSignal)
{
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_EQ(before.sa_handler, SIG_DFL); // a stray SIGPIPE would end this process

    EchoServer server({}, false);
    const auto [fd, ws] = connectRawUpgraded(server, 0);
    ASSERT_GE(fd, 0);
    Events events;
    events.attach(*ws);
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd); // reset: every later write fails with EPIPE or ECONNRESET
    for (int i = 0; i < 200 && ws->isOpen(); ++i) {
        try {
            ws->send(rtc::binary(65536, rtc::byte{9}));
        } catch (const std::runtime_error&) {
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(events.waitFor("closed"));
    struct sigaction after {};
    ::sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

namespace {
// Threads of the layer, found by their names.
std::size_t layerThreadCount()
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.rfind("sonvale-ws", 0) == 0 ? 1 : 0;
    }
    return n;
}
} // namespace

TEST(WebSocket, CleanupJoinsEveryIoThreadAndTheLayerStartsAgainAfterwards)
{
    rtc::Cleanup();
    ASSERT_EQ(layerThreadCount(), 0u);
    for (int round = 0; round < 2; ++round) {
        {
            EchoServer server;
            Events events;
            auto ws = openClient(server.url(), events);
            ws->send(std::string("again"));
            EXPECT_TRUE(events.waitFor("text:again"));
            EXPECT_GE(layerThreadCount(), 3u); // accept thread and at least two I/O threads
            ws->close();
            EXPECT_TRUE(events.waitFor("closed"));
        }
        rtc::Cleanup();
        // A joined thread's entry can stay in /proc a moment after the join
        // returns (the kernel reaps it just after waking the joiner).
        EXPECT_TRUE(eventually([] { return layerThreadCount() == 0; })) << layerThreadCount();
    }
}

TEST(WebSocket, ThrowingCallbackIsContainedAndTheConnectionGoesOn)
{
    EchoServer server;
    Events events;
    auto ws = std::make_shared<rtc::WebSocket>();
    std::atomic<int> texts{0};
    ws->onOpen([] { throw std::runtime_error("open handler failed"); });
    ws->onMessage([](rtc::binary) { throw 42; }, [&](std::string) {
        ++texts;
        throw std::runtime_error("text handler failed");
    });
    ws->open(server.url());
    ASSERT_TRUE(eventually([&] { return ws->isOpen(); }));
    ws->send(rtc::binary(3, rtc::byte{1}));
    ws->send(std::string("one"));
    ws->send(std::string("two"));
    EXPECT_TRUE(eventually([&] { return texts.load() == 2; }));
    EXPECT_TRUE(ws->isOpen());
}
