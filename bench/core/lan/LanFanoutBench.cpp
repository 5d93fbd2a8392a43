// The LAN server fanning out audio frames to 32 local listeners, for Opus at
// 128 kbit/s (320-byte packets) and PCM 48 kHz stereo (7680-byte packets).
//
// Baseline, in the same run: the same WebSocket-framed bytes written with
// blocking send() to 32 plain TCP sockets, so its CPU is (almost) all the
// kernel's send. Reported per codec: frames per second through
// broadcastAudio, sender CPU per frame for both, and the share of the
// server's CPU spent outside the kernel's send ((ours - baseline) / ours).
// Then the latency from broadcastAudio to receipt at one listener (median and
// 99th percentile) for paced frames, against the baseline's. Listener threads
// are the same raw readers in both runs; their CPU is measured and left out.
#include "core/lan/EmbeddedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kListeners = 32;
using Clock = std::chrono::steady_clock;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int connectLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

void sendAll(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

// WebSocket framing of one unmasked (server) or masked (client) message.
std::vector<std::uint8_t> wsFrame(std::uint8_t opcode, const std::uint8_t* data, std::size_t n, bool mask)
{
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x80 | opcode)};
    const std::uint8_t m = mask ? 0x80 : 0;
    if (n < 126) {
        out.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n < 65536) {
        out.push_back(m | 126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(m | 127);
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    const std::uint8_t key[4] = {1, 2, 3, 4};
    if (mask)
        out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(mask ? data[i] ^ key[i % 4] : data[i]);
    return out;
}

// A listener on a raw socket: counts binary messages and, when asked, notes
// when each sequence number arrived.
struct Reader {
    int fd = -1;
    std::atomic<std::uint64_t> frames{0};
    std::vector<std::int64_t>* arrivals = nullptr;
    double cpu = 0;
    std::thread thread;

    void run()
    {
        std::vector<std::uint8_t> buf;
        buf.reserve(1 << 20);
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
            if (k <= 0)
                break;
            buf.insert(buf.end(), chunk, chunk + k);
            std::size_t at = 0;
            for (;;) {
                if (buf.size() - at < 2)
                    break;
                std::size_t len = buf[at + 1] & 0x7F, head = 2;
                if (len == 126) {
                    if (buf.size() - at < 4)
                        break;
                    len = (std::size_t{buf[at + 2]} << 8) | buf[at + 3];
                    head = 4;
                } else if (len == 127) {
                    if (buf.size() - at < 10)
                        break;
                    len = 0;
                    for (int i = 0; i < 8; ++i)
                        len = (len << 8) | buf[at + 2 + i];
                    head = 10;
                }
                if (buf.size() - at < head + len)
                    break;
                if ((buf[at] & 0x0F) == 2) {
                    frames.fetch_add(1, std::memory_order_relaxed);
                    if (arrivals && len >= 14) {
                        const std::uint8_t* p = &buf[at + head];
                        const std::uint32_t seq = (std::uint32_t{p[10]} << 24) | (std::uint32_t{p[11]} << 16) |
                                                  (std::uint32_t{p[12]} << 8) | p[13];
                        if (seq < arrivals->size())
                            (*arrivals)[seq] = nowNs();
                    }
                }
                at += head + len;
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
        }
        cpu = cpuSeconds(RUSAGE_THREAD);
    }
};

std::vector<std::uint8_t> frameFor(std::uint32_t seq, std::uint8_t codec, std::size_t payload)
{
    std::vector<std::uint8_t> f(22 + payload, 0x5A);
    f[0] = 1, f[1] = 0, f[2] = codec, f[3] = 2, f[4] = 0, f[5] = 32;
    const std::uint32_t rate = 48000;
    for (int i = 0; i < 4; ++i) {
        f[6 + i] = static_cast<std::uint8_t>(rate >> (24 - 8 * i));
        f[10 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
        f[18 + i] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
    }
    return f;
}

struct Result {
    double seconds = 0;
    double senderCpu = 0;
    std::uint64_t delivered = 0;
    std::vector<std::int64_t> latencyNs;
};

// Waits until the readers stop receiving (or have everything), then closes them.
void finish(std::vector<Reader>& readers, std::uint64_t expected)
{
    std::uint64_t last = ~0ull;
    for (int idle = 0; idle < 20;) {
        std::uint64_t sum = 0;
        for (auto& r : readers)
            sum += r.frames.load();
        if (sum == expected * readers.size())
            break;
        idle = sum == last ? idle + 1 : 0;
        last = sum;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& r : readers)
        ::shutdown(r.fd, SHUT_RDWR);
    for (auto& r : readers)
        r.thread.join();
    for (auto& r : readers)
        ::close(r.fd);
}

// Closes the readers and fills in what was delivered, the sender's CPU
// (the process's minus the readers') and each frame's latency.
void collect(Result& result, std::vector<Reader>& readers, double cpu0, const std::vector<std::int64_t>& sentAt,
             const std::vector<std::int64_t>& arrivals)
{
    finish(readers, sentAt.size());
    double readerCpu = 0;
    for (auto& r : readers) {
        readerCpu += r.cpu;
        result.delivered += r.frames.load();
    }
    result.senderCpu = cpuSeconds(RUSAGE_SELF) - cpu0 - readerCpu;
    for (std::size_t i = 0; i < sentAt.size(); ++i)
        if (arrivals[i])
            result.latencyNs.push_back(arrivals[i] - sentAt[i]);
}

// Frames through the real server. paceUs 0: as fast as possible.
Result runServer(std::uint8_t codec, std::size_t payload, int count, int paceUs)
{
    sonvale::EmbeddedServer server;
    server.setStreamConfig("Bench", "", codec == 0 ? "pcm" : "opus_128", 2, 48000, codec == 0 ? 0 : 128);
    const auto port = server.start(0, "127.0.0.1");
    std::vector<Reader> readers(kListeners);
    std::vector<std::int64_t> arrivals(static_cast<std::size_t>(count), 0);
    const char* upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string join = R"({"type":"join_session","sessionId":"default"})";
    const auto joinFrame = wsFrame(1, reinterpret_cast<const std::uint8_t*>(join.data()), join.size(), true);
    for (int i = 0; i < kListeners; ++i) {
        auto& r = readers[static_cast<std::size_t>(i)];
        r.fd = connectLoopback(port);
        sendAll(r.fd, upgrade, std::strlen(upgrade));
        std::string response;
        char c;
        while (response.find("\r\n\r\n") == std::string::npos && ::recv(r.fd, &c, 1, 0) == 1)
            response.push_back(c);
        sendAll(r.fd, joinFrame.data(), joinFrame.size());
        if (i == 0)
            r.arrivals = &arrivals;
        r.thread = std::thread([&r] { r.run(); });
    }
    while (server.listenerCount() < kListeners)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(frameFor(static_cast<std::uint32_t>(i), codec, payload));
    std::vector<std::int64_t> sentAt(static_cast<std::size_t>(count));

    Result result;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (paceUs)
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(paceUs) * i);
        sentAt[static_cast<std::size_t>(i)] = nowNs();
        server.broadcastAudio(frames[static_cast<std::size_t>(i)].data(), frames[static_cast<std::size_t>(i)].size());
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    collect(result, readers, cpu0, sentAt, arrivals);
    server.stop();
    return result;
}

// The same bytes, WebSocket-framed, with blocking send() on plain sockets.
Result runBaseline(std::uint8_t codec, std::size_t payload, int count, int paceUs)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<Reader> readers(kListeners);
    std::vector<int> senders;
    std::vector<std::int64_t> arrivals(static_cast<std::size_t>(count), 0);
    for (int i = 0; i < kListeners; ++i) {
        auto& r = readers[static_cast<std::size_t>(i)];
        r.fd = connectLoopback(ntohs(a.sin_port));
        senders.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (i == 0)
            r.arrivals = &arrivals;
        r.thread = std::thread([&r] { r.run(); });
    }
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < count; ++i) {
        const auto f = frameFor(static_cast<std::uint32_t>(i), codec, payload);
        frames.push_back(wsFrame(2, f.data(), f.size(), false));
    }
    std::vector<std::int64_t> sentAt(static_cast<std::size_t>(count));
    Result result;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (paceUs)
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(paceUs) * i);
        sentAt[static_cast<std::size_t>(i)] = nowNs();
        for (int fd : senders)
            sendAll(fd, frames[static_cast<std::size_t>(i)].data(), frames[static_cast<std::size_t>(i)].size());
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    collect(result, readers, cpu0, sentAt, arrivals);
    for (int fd : senders)
        ::close(fd);
    ::close(listener);
    return result;
}

double percentileUs(std::vector<std::int64_t> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]) / 1000.0;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    struct Case {
        const char* name;
        std::uint8_t codec;
        std::size_t payload;
    } cases[] = {{"Opus 128k (320 B)", 1, 320}, {"PCM 48k stereo (7680 B)", 0, 7680}};

    std::printf("LAN fan-out to %d listeners, %d frames per run\n", kListeners, count);
    for (const auto& c : cases) {
        const Result base = runBaseline(c.codec, c.payload, count, 0);
        const Result ours = runServer(c.codec, c.payload, count, 0);
        const double oursCpuUs = ours.senderCpu / count * 1e6;
        const double baseCpuUs = base.senderCpu / count * 1e6;
        std::printf("%-24s server %9.0f frames/s (%5.1f%% delivered), CPU %7.1f us/frame | "
                    "baseline send() %9.0f frames/s, CPU %7.1f us/frame | CPU ratio %.2f, outside kernel send %.0f%%\n",
                    c.name, count / ours.seconds, 100.0 * ours.delivered / (double(count) * kListeners), oursCpuUs,
                    count / base.seconds, baseCpuUs, oursCpuUs / baseCpuUs,
                    oursCpuUs > 0 ? 100.0 * std::max(0.0, oursCpuUs - baseCpuUs) / oursCpuUs : 0.0);
    }
    const int paced = std::min(count, 500);
    for (const auto& c : cases) {
        const Result base = runBaseline(c.codec, c.payload, paced, 2000);
        const Result ours = runServer(c.codec, c.payload, paced, 2000);
        const double oursMed = percentileUs(ours.latencyNs, 0.5), oursP99 = percentileUs(ours.latencyNs, 0.99);
        const double baseMed = percentileUs(base.latencyNs, 0.5), baseP99 = percentileUs(base.latencyNs, 0.99);
        std::printf("%-24s latency broadcastAudio -> listener: median %7.1f us, p99 %7.1f us | "
                    "baseline median %7.1f us, p99 %7.1f us | ratio %.1f / %.1f\n",
                    c.name, oursMed, oursP99, baseMed, baseP99, baseMed > 0 ? oursMed / baseMed : 0.0,
                    baseP99 > 0 ? oursP99 / baseP99 : 0.0);
    }
    return 0;
}
