#pragma once
// Per-listener backpressure of the LAN server's audio fan-out.
//
// A listener may have about one second of stream bytes queued in its
// WebSocket send queue: the cap follows the byte rate that PCM frames declare
// in their headers and the rate measured over windows of at least 250 ms,
// never below 256 KiB nor above 8 MiB. A listener over the cap is paused
// (its frames are dropped and counted) until its queue is down to half the cap.
//
// Thread: BackpressureCap and SendDrops::paused are written by the encode
// thread only; the other fields are atomics read by the repair thread and the
// statistics reader for display. No locks; a frame's fan-out allocates once,
// for the buffer all its listeners share.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace sonvale::server {

inline constexpr std::uint64_t kMinCapBytes = 262144;
inline constexpr std::uint64_t kMaxCapBytes = 8388608;
inline constexpr std::int64_t kRateWindowNs = 250000000;

// Drop accounting of one connection; shared between its client entry and the
// listener snapshots it appears in.
struct SendDrops {
    std::atomic<std::uint64_t> droppedFrames{0};
    std::atomic<std::uint64_t> droppedBytes{0};
    bool paused = false;                  // encode thread only
    std::atomic<std::uint64_t> runs{0};   // times the client was paused
    std::uint64_t reportedFrames = 0;     // guarded by the server's core lock
    std::int64_t reportedAt = 0;          // monotonic ns of the last log line; core lock
};

class BackpressureCap {
public:
    // Updates the declared and measured rates and the cap from one framed
    // packet offered at `nowNs` (monotonic nanoseconds).
    void observeFrame(const std::uint8_t* data, std::size_t n, std::int64_t nowNs);
    void reset();

    std::uint64_t cap() const { return capBytes.load(std::memory_order_relaxed); }
    double declaredRate() const { return declared.load(std::memory_order_relaxed); }
    double measuredRate() const { return measured.load(std::memory_order_relaxed); }
    // How many milliseconds of stream the cap holds; 0 without a rate.
    double capMs() const;

    // The byte rate a PCM frame's header declares (headers included), 0 for
    // anything that is not a plausible PCM frame.
    static double declaredRateOf(const std::uint8_t* data, std::size_t n);
    static std::uint64_t capFor(double rate);

private:
    void recompute();

    std::atomic<std::int64_t> windowStart{0};
    std::atomic<std::uint64_t> windowBytes{0};
    std::atomic<double> measured{0.0};
    std::atomic<double> declared{0.0};
    std::atomic<std::uint64_t> capBytes{kMinCapBytes};
};

// Decides whether one frame goes to a listener whose queue holds `queued`
// bytes, pausing and resuming it at the cap and half the cap.
inline bool admitFrame(SendDrops& drops, std::uint64_t queued, std::uint64_t cap)
{
    if (!drops.paused) {
        if (queued <= cap)
            return true;
        drops.paused = true;
        drops.runs.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (static_cast<double>(queued) <= static_cast<double>(cap) * 0.5) {
        drops.paused = false;
        return true;
    }
    return false;
}

struct DropTotals {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
};

// One listener of a published snapshot.
template <class Socket>
struct FanoutEntry {
    std::shared_ptr<Socket> ws;
    std::shared_ptr<SendDrops> drops;
};

// One frame as the listeners' queues take it: wrapped once, on the first
// listener that gets it, as a shared immutable buffer that every queue holds
// until written. A socket without a shared send gets its own copy.
class SharedFrame {
public:
    using Buffer = std::shared_ptr<const std::vector<std::byte>>;

    SharedFrame(const std::uint8_t* data, std::size_t n) : bytes(reinterpret_cast<const std::byte*>(data)), size(n) {}

    // Queues the frame on one socket; false when the socket refused it (it
    // closed meanwhile), which is the socket's business, not the sender's.
    template <class Socket>
    [[nodiscard]] bool trySendTo(Socket& socket)
    {
        try {
            if constexpr (requires { socket.send(std::declval<Buffer>()); }) {
                if (!buffer)
                    buffer = std::make_shared<const std::vector<std::byte>>(bytes, bytes + size);
                socket.send(buffer);
            } else {
                socket.send(bytes, size);
            }
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    const std::byte* bytes;
    std::size_t size;
    Buffer buffer;
};

// Sends one binary frame to every open listener that is not held back by its
// queue; send errors are swallowed (the frame counts neither as sent nor as
// dropped). Socket needs isOpen(), bufferedAmount() and either
// send(shared_ptr<const vector<byte>>) or send(const std::byte*, size_t).
template <class Socket>
void fanOut(const std::vector<FanoutEntry<Socket>>& entries, const std::uint8_t* data, std::size_t n,
            std::uint64_t cap, DropTotals& totals)
{
    SharedFrame frame(data, n);
    for (const auto& entry : entries) {
        auto& socket = *entry.ws;
        if (!socket.isOpen())
            continue;
        if (admitFrame(*entry.drops, socket.bufferedAmount(), cap)) {
            (void)frame.trySendTo(socket); // a refused frame counts neither as sent nor as dropped
            continue;
        }
        entry.drops->droppedFrames.fetch_add(1, std::memory_order_relaxed);
        entry.drops->droppedBytes.fetch_add(n, std::memory_order_relaxed);
        totals.frames.fetch_add(1, std::memory_order_relaxed);
        totals.bytes.fetch_add(n, std::memory_order_relaxed);
    }
}

} // namespace sonvale::server
