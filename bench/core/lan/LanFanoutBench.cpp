// The LAN server fanning out audio frames to local listeners, against the
// plainest sender of the same bytes: blocking send() of the WebSocket-framed
// frame to each listener's plain TCP socket, with TCP_NODELAY as the server
// sets it. Both rigs stay up for the whole run and take turns, so each pair of
// runs sees the same machine.
//
// Usage: sonvale_bench_lan_fanout [--pcm] [--no-repair | --repair-only] [LISTENERS...]   (default 1 8 32)
//
// For each listener count:
//  - paced: frames every 20 ms as a real stream, sender CPU per frame
//    delivered (the process's CPU minus the listener threads');
//  - flood: frames as fast as the sender goes; the server drops to
//    backpressure, so CPU is divided by frames delivered and the delivered
//    share is its own figure;
//  - latency: from broadcastAudio (or the first send()) to receipt at the
//    worst listener of each frame, median and p99 of each run of 600 paced
//    frames (1 ms apart, so the run stays short); 5 runs per side,
//    interleaved, reported as the median ratio with its spread.
//
// Then the repair case: 32 listeners stream (a frame every 20 ms) and 8 of
// them (another 8 each round) ask at once for the last 100 frames again; the figure is the time from
// a request to the first resent frame at its listener, median and p99 of each
// run of 6 such rounds (48 requests), 15 runs per side interleaved (fewer
// leave the median ratio swinging across 1x), with the machine's load: the
// thread-per-listener baseline starves under load, which flatters the ratio.
// Baseline:
// the plainest resender, a thread per listener that reads a binary request
// and send()s the frames from the same history, framed, under the same lock
// as the live frames on that socket.
//
// Counts above the server's limit (EmbeddedServer::kMaxListeners) are
// refused; every wait is bounded, and a rig that cannot connect its listeners
// in time ends the bench with a message.
#include "bench/BenchReport.h"
#include "core/lan/EmbeddedServer.h"
#include "core/media/AudioFrame.h"
#include "core/media/SendHistory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using sonvale::bench::median;

constexpr int kPacedFrames = 50;   // 1 s of stream per paced run
constexpr int kPacedRepeats = 3;
constexpr int kFloodMessages = 64000; // per run, over all listeners (at least 2000 frames)
constexpr int kFloodRepeats = 5;
constexpr int kLatencyFrames = 600; // per run
constexpr int kLatencyRepeats = 5;
constexpr auto kSetupTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxSeq = 1 << 16;

struct Codec {
    std::uint8_t id;
    std::size_t payload;
    const char* name;
};

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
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

std::vector<std::uint8_t> frameFor(std::uint32_t seq, const Codec& codec)
{
    std::vector<std::uint8_t> f(22 + codec.payload, 0x5A);
    f[0] = 1, f[1] = 0, f[2] = codec.id, f[3] = 2, f[4] = 0, f[5] = 32;
    const std::uint32_t rate = 48000;
    for (int i = 0; i < 4; ++i) {
        f[6 + i] = static_cast<std::uint8_t>(rate >> (24 - 8 * i));
        f[10 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
        f[18 + i] = static_cast<std::uint8_t>(codec.payload >> (24 - 8 * i));
    }
    return f;
}

// A listener on a raw socket: counts binary messages and notes when each
// sequence number arrived.
struct Reader {
    int fd = -1;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::int64_t> firstResent{0}; // arrival of the first resent frame since cleared
    std::vector<std::int64_t> arrivals = std::vector<std::int64_t>(kMaxSeq, 0);
    std::thread thread;

    void start()
    {
        thread = std::thread([this] { run(); });
    }

    double cpuSeconds() { return sonvale::bench::threadCpuSeconds(thread.native_handle()); }

    void stop()
    {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }

    void run()
    {
        std::vector<std::uint8_t> buf;
        buf.reserve(1 << 20);
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
            if (k <= 0)
                break;
            const std::int64_t at = nowNs();
            buf.insert(buf.end(), chunk, chunk + k);
            std::size_t pos = 0;
            for (;;) {
                if (buf.size() - pos < 2)
                    break;
                std::size_t len = buf[pos + 1] & 0x7F, head = 2;
                if (len == 126) {
                    if (buf.size() - pos < 4)
                        break;
                    len = (std::size_t{buf[pos + 2]} << 8) | buf[pos + 3];
                    head = 4;
                } else if (len == 127) {
                    if (buf.size() - pos < 10)
                        break;
                    len = 0;
                    for (int i = 0; i < 8; ++i)
                        len = (len << 8) | buf[pos + 2 + i];
                    head = 10;
                }
                if (buf.size() - pos < head + len)
                    break;
                if ((buf[pos] & 0x0F) == 2 && len >= 14) {
                    const std::uint8_t* p = &buf[pos + head];
                    const std::uint32_t seq = (std::uint32_t{p[10]} << 24) | (std::uint32_t{p[11]} << 16) |
                                              (std::uint32_t{p[12]} << 8) | p[13];
                    if ((p[sonvale::kFrameFlagsOffset] & sonvale::kFlagResent) != 0) {
                        std::int64_t none = 0;
                        firstResent.compare_exchange_strong(none, at);
                    } else {
                        if (seq < arrivals.size())
                            arrivals[seq] = at;
                        frames.fetch_add(1, std::memory_order_release);
                    }
                }
                pos += head + len;
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
        }
    }
};

// N listeners and a way to send one frame to all of them.
class Rig {
public:
    virtual ~Rig() = default;
    // Turns a frame into what send() takes (done before the timing).
    virtual std::vector<std::uint8_t> prepare(const std::vector<std::uint8_t>& frame) const = 0;
    virtual void send(const std::vector<std::uint8_t>& prepared) = 0;
    // Listener `index` asks for frames first..last again.
    virtual void requestResend(int index, std::uint32_t first, std::uint32_t last) = 0;

    std::uint64_t delivered() const
    {
        std::uint64_t sum = 0;
        for (const auto& r : readers)
            sum += r->frames.load(std::memory_order_acquire);
        return sum;
    }
    double readerCpu() const
    {
        double sum = 0;
        for (const auto& r : readers)
            sum += r->cpuSeconds();
        return sum;
    }
    void stopReaders()
    {
        for (auto& r : readers)
            r->stop();
        readers.clear();
    }
    std::vector<std::unique_ptr<Reader>> readers;
    bool keepHistory = false; // the repair case: sent frames go into the history
};

// The frames' repair history, shared by both rigs' resenders.
std::shared_ptr<sonvale::SendHistory> benchHistory()
{
    static const auto history = std::make_shared<sonvale::SendHistory>(8u << 20, 0x5eed1234u);
    return history;
}

std::uint32_t seqOf(const std::vector<std::uint8_t>& frame)
{
    return (std::uint32_t{frame[10]} << 24) | (std::uint32_t{frame[11]} << 16) | (std::uint32_t{frame[12]} << 8) |
           frame[13];
}

class ServerRig final : public Rig {
public:
    ServerRig(int listeners, const Codec& codec)
    {
        server.setStreamConfig("Bench", "", codec.id == 0 ? "pcm" : "opus_128", 2, 48000, codec.id == 0 ? 0 : 128);
        server.setRepairSource(benchHistory(), 60);
        const auto port = server.start(0, "127.0.0.1");
        const char* upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        const std::string join = R"({"type":"join_session","sessionId":"default"})";
        const auto joinFrame = wsFrame(1, reinterpret_cast<const std::uint8_t*>(join.data()), join.size(), true);
        for (int i = 0; i < listeners; ++i) {
            auto r = std::make_unique<Reader>();
            r->fd = connectLoopback(port);
            // The handshake's reads are bounded; the reader's are not.
            timeval timeout{10, 0};
            ::setsockopt(r->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            sendAll(r->fd, upgrade, std::strlen(upgrade));
            std::string response;
            char c;
            while (response.find("\r\n\r\n") == std::string::npos && ::recv(r->fd, &c, 1, 0) == 1)
                response.push_back(c);
            if (response.find(" 101 ") == std::string::npos) {
                std::fprintf(stderr, "LAN fan-out: listener %d not upgraded: %s\n", i + 1, response.c_str());
                std::exit(1);
            }
            timeout = {};
            ::setsockopt(r->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            sendAll(r->fd, joinFrame.data(), joinFrame.size());
            r->start();
            readers.push_back(std::move(r));
        }
        const auto deadline = Clock::now() + kSetupTimeout;
        while (server.listenerCount() < listeners) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "LAN fan-out: %d of %d listeners joined within 10 s\n",
                             static_cast<int>(server.listenerCount()), listeners);
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ServerRig() override
    {
        stopReaders();
        server.stop();
    }
    std::vector<std::uint8_t> prepare(const std::vector<std::uint8_t>& frame) const override { return frame; }
    void send(const std::vector<std::uint8_t>& frame) override
    {
        if (keepHistory)
            benchHistory()->store(frame.data(), frame.size(), seqOf(frame));
        server.broadcastAudio(frame.data(), frame.size());
    }
    void requestResend(int index, std::uint32_t first, std::uint32_t last) override
    {
        char epoch[9];
        std::snprintf(epoch, sizeof epoch, "%08x", benchHistory()->epoch());
        const std::string request = std::string(R"({"type":"resend_request","epoch":")") + epoch +
                                    R"(","ranges":[[)" + std::to_string(first) + "," + std::to_string(last) + "]]}";
        const auto wire = wsFrame(1, reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), true);
        sendAll(readers[static_cast<std::size_t>(index)]->fd, wire.data(), wire.size());
    }

private:
    sonvale::EmbeddedServer server;
};

class BaselineRig final : public Rig {
public:
    explicit BaselineRig(int listeners)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        for (int i = 0; i < listeners; ++i) {
            auto r = std::make_unique<Reader>();
            r->fd = connectLoopback(ntohs(a.sin_port));
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            senders.push_back(fd);
            r->start();
            readers.push_back(std::move(r));
        }
        locks = std::vector<std::mutex>(senders.size());
        for (std::size_t i = 0; i < senders.size(); ++i)
            resenders.emplace_back([this, i] { resend(i); });
    }
    ~BaselineRig() override
    {
        for (int fd : senders)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : resenders)
            t.join();
        stopReaders();
        for (int fd : senders)
            ::close(fd);
        ::close(listener);
    }
    void requestResend(int index, std::uint32_t first, std::uint32_t last) override
    {
        const std::uint32_t request[2] = {first, last};
        sendAll(readers[static_cast<std::size_t>(index)]->fd, request, sizeof request);
    }
    std::vector<std::uint8_t> prepare(const std::vector<std::uint8_t>& frame) const override
    {
        return wsFrame(2, frame.data(), frame.size(), false);
    }
    void send(const std::vector<std::uint8_t>& wire) override
    {
        // Past the WebSocket header (2 or 4 bytes here) is the frame.
        const std::size_t head = wire[1] == 126 ? 4 : 2;
        if (keepHistory)
            benchHistory()->store(wire.data() + head, wire.size() - head, seqOf({wire.begin() + head, wire.begin() + head + 14}));
        for (std::size_t i = 0; i < senders.size(); ++i) {
            std::lock_guard lock(locks[i]);
            sendAll(senders[i], wire.data(), wire.size());
        }
    }

private:
    // Reads requests (first, last) and sends those frames, flagged as resent.
    void resend(std::size_t i)
    {
        std::vector<std::uint8_t> copy(1 << 16);
        for (;;) {
            std::uint32_t request[2];
            if (::recv(senders[i], request, sizeof request, MSG_WAITALL) != sizeof request)
                return;
            for (std::uint32_t s = request[0]; s <= request[1]; ++s) {
                const auto n = benchHistory()->copyOut(s, copy.data(), copy.size());
                if (!n)
                    continue;
                sonvale::markResent(copy.data());
                const auto wire = wsFrame(2, copy.data(), *n, false);
                std::lock_guard lock(locks[i]);
                sendAll(senders[i], wire.data(), wire.size());
            }
        }
    }

    int listener = -1;
    std::vector<int> senders;
    std::vector<std::mutex> locks;
    std::vector<std::thread> resenders;
};

struct RunResult {
    double senderCpuUs = 0;     // process CPU minus the listeners'
    std::uint64_t delivered = 0; // messages received, over all listeners
    std::vector<double> worstLatencyUs; // per frame delivered to every listener
};

// Sends `count` frames (paceUs apart; 0 = as fast as possible), waits until
// the listeners have them all or nothing more arrives, and measures.
RunResult run(Rig& rig, const Codec& codec, std::uint32_t& seq, int count, int paceUs)
{
    std::vector<std::vector<std::uint8_t>> frames;
    const std::uint32_t first = seq;
    for (int i = 0; i < count; ++i)
        frames.push_back(rig.prepare(frameFor(seq++ % kMaxSeq, codec)));
    std::vector<std::int64_t> sentAt(static_cast<std::size_t>(count));
    const std::uint64_t listeners = rig.readers.size();
    const std::uint64_t before = rig.delivered();

    const double cpu0 = sonvale::bench::processCpuSeconds() - rig.readerCpu();
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (paceUs)
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(paceUs) * i);
        sentAt[static_cast<std::size_t>(i)] = nowNs();
        rig.send(frames[static_cast<std::size_t>(i)]);
    }
    const std::uint64_t expected = before + listeners * static_cast<std::uint64_t>(count);
    std::uint64_t last = rig.delivered();
    for (int idle = 0; last < expected && idle < 20;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::uint64_t now = rig.delivered();
        idle = now == last ? idle + 1 : 0;
        last = now;
    }
    RunResult r;
    r.senderCpuUs = (sonvale::bench::processCpuSeconds() - rig.readerCpu() - cpu0) * 1e6;
    r.delivered = rig.delivered() - before;
    for (int i = 0; i < count; ++i) {
        const std::size_t s = (first + static_cast<std::uint32_t>(i)) % kMaxSeq;
        std::int64_t worst = 0;
        bool everywhere = true;
        for (const auto& reader : rig.readers) {
            const std::int64_t at = reader->arrivals[s];
            if (at < sentAt[static_cast<std::size_t>(i)]) {
                everywhere = false;
                break;
            }
            worst = std::max(worst, at - sentAt[static_cast<std::size_t>(i)]);
        }
        if (everywhere)
            r.worstLatencyUs.push_back(static_cast<double>(worst) / 1000.0);
    }
    return r;
}

void benchListeners(int listeners, const Codec& codec)
{
    BaselineRig base(listeners);
    ServerRig server(listeners, codec);
    std::uint32_t seq = 0;
    const double n = listeners;
    char name[96];

    // Paced: CPU per frame delivered (to every listener: deliveries / N).
    std::vector<double> ours, plain;
    for (int rep = 0; rep < kPacedRepeats; ++rep) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool serverTurn = (turn == 0) == (rep % 2 == 0);
            const RunResult r = run(serverTurn ? static_cast<Rig&>(server) : base, codec, seq, kPacedFrames, 20000);
            (serverTurn ? ours : plain).push_back(r.senderCpuUs / (static_cast<double>(r.delivered) / n));
        }
    }
    std::snprintf(name, sizeof name, "lan_paced_cpu_per_frame_%d", listeners);
    sonvale::bench::pairedFigure(name, ours, plain, "us");

    // Latency at the worst listener of each frame: each run's median and p99,
    // runs interleaved (which side goes first alternates).
    {
        std::vector<double> medOurs, medPlain, p99Ours, p99Plain, everyOurs, everyPlain;
        for (int rep = 0; rep < kLatencyRepeats; ++rep) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool serverTurn = (turn == 0) == (rep % 2 == 0);
                const RunResult r = run(serverTurn ? static_cast<Rig&>(server) : base, codec, seq, kLatencyFrames, 1000);
                (serverTurn ? medOurs : medPlain).push_back(sonvale::bench::quantile(r.worstLatencyUs, 0.5) / 1000.0);
                (serverTurn ? p99Ours : p99Plain).push_back(sonvale::bench::quantile(r.worstLatencyUs, 0.99) / 1000.0);
                (serverTurn ? everyOurs : everyPlain).push_back(static_cast<double>(r.worstLatencyUs.size()));
            }
        }
        std::snprintf(name, sizeof name, "lan_worst_listener_latency_median_%d", listeners);
        sonvale::bench::pairedFigure(name, medOurs, medPlain, "ms");
        std::snprintf(name, sizeof name, "lan_worst_listener_latency_p99_%d", listeners);
        sonvale::bench::pairedFigure(name, p99Ours, p99Plain, "ms");
        std::snprintf(name, sizeof name, "lan_latency_frames_at_every_listener_%d", listeners);
        sonvale::bench::pairedFigure(name, everyOurs, everyPlain, "frames");
    }

    // Flood: as fast as the sender goes; last, since it fills the queues.
    std::vector<double> floodOurs, floodPlain, shareOurs, sharePlain;
    const int floodFrames = std::max(2000, kFloodMessages / listeners);
    for (int rep = 0; rep < kFloodRepeats; ++rep) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool serverTurn = (turn == 0) == (rep % 2 == 0);
            const RunResult r = run(serverTurn ? static_cast<Rig&>(server) : base, codec, seq, floodFrames, 0);
            const double framesDelivered = static_cast<double>(r.delivered) / n;
            (serverTurn ? floodOurs : floodPlain).push_back(r.senderCpuUs / std::max(1.0, framesDelivered));
            (serverTurn ? shareOurs : sharePlain).push_back(100.0 * framesDelivered / floodFrames);
        }
    }
    std::snprintf(name, sizeof name, "lan_flood_cpu_per_frame_delivered_%d", listeners);
    sonvale::bench::pairedFigure(name, floodOurs, floodPlain, "us");
    std::snprintf(name, sizeof name, "lan_flood_delivered_%d", listeners);
    sonvale::bench::pairedFigure(name, shareOurs, sharePlain, "%");
}

// One run of the repair case on `rig`: frames stream every 20 ms while, in
// each of 6 rounds, 8 listeners ask at once for the last 100 frames. The 8
// change each round (a listener asks every 1.2 s), so no listener runs past
// the server's repair rate (half the stream's, at least 32 KiB/s, after a
// 64 KiB burst): what is timed is the answer, not the rate limit. Returns the
// milliseconds from each request to its listener's first resent frame.
std::vector<double> repairRun(Rig& rig, const Codec& codec, std::uint32_t& seq)
{
    constexpr int kAsking = 8, kRounds = 6, kRun = 100;
    std::atomic<bool> streaming{true};
    std::atomic<std::uint32_t> sent{0};
    std::thread stream([&] {
        const auto t0 = Clock::now();
        for (int i = 0; streaming.load(); ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20) * i);
            rig.send(rig.prepare(frameFor(seq % kMaxSeq, codec)));
            sent.store(seq++ % kMaxSeq);
        }
    });
    std::vector<double> ms;
    // 100 frames of history first (2 s), then a round every 300 ms (the
    // server takes a listener's request at most every 250 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (int round = 0; round < kRounds; ++round) {
        const std::uint32_t last = sent.load();
        const std::uint32_t first = last >= kRun ? last - kRun + 1 : 0;
        std::vector<std::int64_t> askedAt(kAsking);
        const int group = (round * kAsking) % static_cast<int>(rig.readers.size());
        for (int i = 0; i < kAsking; ++i)
            rig.readers[static_cast<std::size_t>(group + i)]->firstResent.store(0);
        for (int i = 0; i < kAsking; ++i) {
            askedAt[static_cast<std::size_t>(i)] = nowNs();
            rig.requestResend(group + i, first, last);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        for (int i = 0; i < kAsking; ++i) {
            auto& reader = *rig.readers[static_cast<std::size_t>(group + i)];
            while (reader.firstResent.load() == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            const std::int64_t at = reader.firstResent.load();
            // A request left unanswered for 2 s counts as 2 s.
            ms.push_back(at == 0 ? 2000.0 : static_cast<double>(at - askedAt[static_cast<std::size_t>(i)]) / 1e6);
        }
        std::this_thread::sleep_until(deadline - std::chrono::milliseconds(1700));
    }
    streaming.store(false);
    stream.join();
    return ms;
}

constexpr int kRepairRuns = 15;

void benchRepair(const Codec& codec)
{
    const int listeners = sonvale::EmbeddedServer::kMaxListeners;
    BaselineRig base(listeners);
    ServerRig server(listeners, codec);
    base.keepHistory = server.keepHistory = true;
    std::uint32_t seq = 0;
    std::vector<double> medOurs, medPlain, p99Ours, p99Plain;
    sonvale::bench::printLoad("before the repair runs");
    for (int rep = 0; rep < kRepairRuns; ++rep) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool serverTurn = (turn == 0) == (rep % 2 == 0);
            const auto ms = repairRun(serverTurn ? static_cast<Rig&>(server) : base, codec, seq);
            (serverTurn ? medOurs : medPlain).push_back(sonvale::bench::quantile(ms, 0.5));
            (serverTurn ? p99Ours : p99Plain).push_back(sonvale::bench::quantile(ms, 0.99));
        }
    }
    std::fprintf(stderr, "repair: %d listeners streaming, 8 ask for 100 frames at once (goal: p99 <= 5 ms)\n",
                 listeners);
    sonvale::bench::pairedFigure("lan_repair_first_resent_frame_median_32", medOurs, medPlain, "ms");
    sonvale::bench::pairedFigure("lan_repair_first_resent_frame_p99_32", p99Ours, p99Plain, "ms");
    sonvale::bench::printLoad("after the repair runs");
}

} // namespace

int main(int argc, char** argv)
{
    Codec codec{1, 320, "Opus 128 kbit/s, 320-byte packets"};
    std::vector<int> counts;
    bool repair = true;
    bool fanout = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-repair") == 0)
            repair = false;
        else if (std::strcmp(argv[i], "--repair-only") == 0)
            fanout = false;
        else if (std::strcmp(argv[i], "--pcm") == 0)
            codec = {0, 7680, "PCM 48 kHz stereo float, 7680-byte packets"};
        else if (std::atoi(argv[i]) > 0)
            counts.push_back(std::atoi(argv[i]));
        else {
            std::fprintf(stderr, "usage: %s [--pcm] [--no-repair | --repair-only] [LISTENERS...]\n", argv[0]);
            return 2;
        }
    }
    for (int listeners : counts) {
        if (listeners > sonvale::EmbeddedServer::kMaxListeners) {
            std::fprintf(stderr, "LAN fan-out: %d listeners asked; the server admits at most %d\n", listeners,
                         sonvale::EmbeddedServer::kMaxListeners);
            return 2;
        }
    }
    if (counts.empty())
        counts = {1, 8, 32};
    std::fprintf(stderr, "LAN fan-out, %s; baseline: blocking send() with TCP_NODELAY\n", codec.name);
    for (int listeners : fanout ? counts : std::vector<int>{})
        benchListeners(listeners, codec);
    if (repair)
        benchRepair(codec);
    return 0;
}
