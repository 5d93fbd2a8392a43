// One WebSocket server fanning out audio-sized binary messages (one 20 ms
// Opus packet at 320 kbit/s with its 22-byte frame header) to 32 local
// clients, against a baseline that writes the same bytes to 32 plain TCP
// sockets with blocking send() and TCP_NODELAY. The layer gets each message
// as one shared buffer for all clients, as the LAN server's fan-out does.
//
// The fair figure comes first: sender-side CPU per message (the process's CPU
// minus the reader threads', which are the same raw readers in both runs).
// Throughput follows for information only: the layer writes from its four
// I/O threads while the baseline has one blocking thread. Runs are
// interleaved and repeated; medians and spreads are reported.
#include "bench/BenchReport.h"
#include "core/websocket/rtc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kClients = 32;
constexpr int kFrames = 2000;
constexpr int kRepeats = 5;
constexpr std::size_t kPayload = 22 + 800;
constexpr std::size_t kWireBytes = kPayload + 4; // server frames carry a 4-byte header at this size

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int listenLoopback(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads `total` bytes from each socket; adds its own CPU time to `readerCpu`.
struct Readers {
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    std::mutex mutex;
    double readerCpu = 0; // guarded by mutex

    void start(const std::vector<int>& fds, std::size_t total)
    {
        for (int fd : fds)
            threads.emplace_back([this, fd, total] {
                std::vector<char> buffer(1 << 16);
                std::size_t got = 0;
                while (got < total) {
                    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0)
                        break;
                    got += static_cast<std::size_t>(n);
                }
                const double cpu = cpuSeconds(RUSAGE_THREAD);
                std::lock_guard lock(mutex);
                readerCpu += cpu;
                ++done;
            });
    }

    void join()
    {
        for (auto& t : threads)
            t.join();
    }
};

struct Result {
    double seconds = 0;
    double senderCpu = 0;
};

std::string upgradeRequest(uint16_t port)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

void readHeader(int fd)
{
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        got.push_back(c);
}

// One message to every socket: wrapped once as a shared buffer, as a
// broadcast does, where the layer takes one (a copy per socket otherwise).
template <class Socket>
void sendToAll(const std::vector<std::shared_ptr<Socket>>& sockets, const rtc::binary& frame)
{
    if constexpr (requires(Socket& w) { w.send(std::make_shared<const rtc::binary>()); }) {
        const auto shared = std::make_shared<const rtc::binary>(frame);
        for (auto& ws : sockets)
            ws->send(shared);
    } else {
        for (auto& ws : sockets)
            ws->send(frame);
    }
}

Result runWebSocket()
{
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    rtc::WebSocketServer server(config);
    std::mutex mutex;
    std::condition_variable opened;
    std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
    int openCount = 0;
    server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
        ws->onOpen([&] {
            std::lock_guard lock(mutex);
            ++openCount;
            opened.notify_all();
        });
        std::lock_guard lock(mutex);
        sockets.push_back(std::move(ws));
    });
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectLoopback(server.port());
        const std::string request = upgradeRequest(server.port());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        readHeader(fd);
        fds.push_back(fd);
    }
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return openCount == kClients; });
    }
    Readers readers;
    readers.start(fds, kFrames * kWireBytes);
    const rtc::binary frame(kPayload, rtc::byte{0x42});
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f)
        sendToAll(sockets, frame);
    readers.join();
    Result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.senderCpu = cpuSeconds(RUSAGE_SELF) - cpu0 - readers.readerCpu;
    for (int fd : fds)
        ::close(fd);
    server.stop();
    return r;
}

Result runBlockingBaseline()
{
    uint16_t port = 0;
    const int listener = listenLoopback(port);
    std::vector<int> clientFds, serverFds;
    for (int i = 0; i < kClients; ++i) {
        clientFds.push_back(connectLoopback(port));
        serverFds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        const int one = 1;
        ::setsockopt(serverFds.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Readers readers;
    readers.start(clientFds, kFrames * kWireBytes);
    std::vector<char> wire(kWireBytes, 0x42);
    wire[0] = static_cast<char>(0x82);
    wire[1] = 126;
    wire[2] = static_cast<char>(kPayload >> 8);
    wire[3] = static_cast<char>(kPayload & 0xff);
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f)
        for (int fd : serverFds)
            ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    readers.join();
    Result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.senderCpu = cpuSeconds(RUSAGE_SELF) - cpu0 - readers.readerCpu;
    for (int fd : clientFds)
        ::close(fd);
    for (int fd : serverFds)
        ::close(fd);
    ::close(listener);
    return r;
}

} // namespace

int main()
{
    const double messages = double(kFrames) * kClients;
    std::vector<double> cpuOurs, cpuBase, rateOurs, rateBase;
    for (int rep = 0; rep < kRepeats; ++rep) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool layerTurn = (turn == 0) == (rep % 2 == 0);
            const Result r = layerTurn ? runWebSocket() : runBlockingBaseline();
            (layerTurn ? cpuOurs : cpuBase).push_back(r.senderCpu * 1e6 / messages);
            (layerTurn ? rateOurs : rateBase).push_back(messages / r.seconds);
        }
    }
    std::fprintf(stderr, "fan-out of %d x %zu-byte messages to %d clients, %d runs each\n", kFrames, kPayload,
                 kClients, kRepeats);
    sonvale::bench::pairedFigure("websocket_fanout_cpu_per_message", cpuOurs, cpuBase, "us");
    sonvale::bench::pairedFigure("websocket_fanout_throughput_4_io_threads_vs_1", rateOurs, rateBase, "msg/s");
    rtc::Cleanup();
    return 0;
}
