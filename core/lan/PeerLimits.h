#pragma once
// What one phone may cost the LAN server, whatever it sends or fails to read.
//
// Messages: every text message that makes the server answer or send anything
// takes one token from a bucket of 32 that refills at 16 per second; a
// connection that finds the bucket empty is closed. Everything the server
// sends because of a message (answers, errors, relayed signalling, listener
// counts) is thereby paid for by the sender. The types the server ignores
// and binary messages (talkback audio, or dropped) are not counted.
//
// Send queue: text is queued to a connection only while its queue (text and
// binary, as bufferedAmount() counts it) stays within the audio cap plus
// 1 MiB; a text that would go beyond closes the connection instead. Audio and
// resends stop at the audio cap on their own, so the headroom is what text
// may add to a listener paused at the cap; a phone that reads never gets near.
//
// Thread: MessageRate belongs to one connection's message callback, which the
// WebSocket layer runs one at a time; `closing` may be set from any thread.
#include <algorithm>
#include <atomic>
#include <cstdint>

namespace sonvale::server {

inline constexpr double kMessageBurst = 32.0;
inline constexpr double kMessagesPerSecond = 16.0;
inline constexpr std::uint64_t kOutgoingHeadroomBytes = 1048576;

class MessageRate {
public:
    // Takes one token at `nowNs` (monotonic nanoseconds); false when the
    // bucket is empty (nothing is taken then).
    [[nodiscard]] bool allow(std::int64_t nowNs)
    {
        if (nowNs > lastNs) {
            if (lastNs != 0)
                tokens = std::min(kMessageBurst,
                                  tokens + static_cast<double>(nowNs - lastNs) * kMessagesPerSecond / 1e9);
            lastNs = nowNs;
        }
        if (tokens < 1.0)
            return false;
        tokens -= 1.0;
        return true;
    }

private:
    double tokens = kMessageBurst;
    std::int64_t lastNs = 0; // 0 until the first message
};

// The most bytes a connection's send queue may hold once a text is added.
inline std::uint64_t outgoingLimit(std::uint64_t audioCapBytes)
{
    return audioCapBytes + kOutgoingHeadroomBytes;
}

// One connection's guards, shared by its client entry, its message callback
// and every sender.
struct PeerLimits {
    MessageRate rate;               // the connection's message callback only
    std::atomic<bool> closing{false}; // closed for one of the limits; set once
};

} // namespace sonvale::server
