#pragma once
// The health record of a stream's relay connection: uplink counters, times
// of the last send, message and handshake, the last error and the 24 most
// recent events. Owned by the stream controller and shared with its
// broadcast transport; reset by every start, kept after a stop so the
// connection check can read the last stream's facts.
//
// Thread: any. Every field is guarded by `mutex`; writers update the fields
// directly under it (push expects it held), readers take snapshots. The lock
// is held only for copies and arithmetic.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::relayhealth {

inline constexpr std::size_t kMaxEvents = 24;
inline constexpr std::size_t kMaxErrorBytes = 160;

struct Event {
    std::int64_t atMs = 0; // Unix ms when pushed
    std::string text;
};

struct Snapshot {
    std::uint64_t framesSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t framesSkipped = 0;
    std::uint64_t lastQueuedBytes = 0;
    std::int64_t msSinceSend = -1;    // -1: never sent
    std::int64_t lastHandshakeMs = -1;
    std::int64_t msSinceMessage = -1; // -1: no message yet
    std::string lastError;
    std::int64_t lastErrorAtMs = 0;
    std::int32_t connectionsLost = 0;
    std::vector<Event> events; // oldest first
};

struct Health {
    mutable std::mutex mutex;
    std::uint64_t framesSent = 0;      // guarded by mutex; the transport
    std::uint64_t bytesSent = 0;       // guarded by mutex; the transport
    std::uint64_t framesSkipped = 0;   // guarded by mutex; the transport's uplink gate
    std::uint64_t lastQueuedBytes = 0; // guarded by mutex; the socket's queue at the last send or skip
    std::int64_t lastSendMs = -1;      // guarded by mutex; monotonic ms
    std::int64_t lastMessageMs = -1;   // guarded by mutex; monotonic ms of the last text from the relay
    std::int64_t lastHandshakeMs = -1; // guarded by mutex; hello to answer, ms
    std::int64_t helloSentMs = -1;     // guarded by mutex; monotonic ms; -1 once answered
    std::string lastError;             // guarded by mutex; at most kMaxErrorBytes, whole UTF-8 sequences
    std::int64_t lastErrorAtMs = 0;    // guarded by mutex; Unix ms
    std::int32_t connectionsLost = 0;  // guarded by mutex
    std::deque<Event> events;          // guarded by mutex; the kMaxEvents most recent, oldest first

    // Takes the lock: every field back to its initial value.
    void reset();
    // Caller holds `mutex`: appends an event stamped now (Unix ms), dropping
    // the oldest beyond kMaxEvents.
    void push(const std::string& text);
    // Takes the lock: keeps the first kMaxErrorBytes of `text` (never cutting
    // a UTF-8 sequence), stamps it and pushes "error: " and the kept text.
    void noteError(const std::string& text);
    // Takes the lock: a consistent copy, with "now" read once.
    Snapshot snapshot() const;
    Snapshot snapshotAt(std::int64_t steadyNowMs) const;
};

// The longest prefix of `text` of at most `maxBytes` that does not end inside
// a UTF-8 sequence.
std::string utf8Prefix(std::string_view text, std::size_t maxBytes);

// The reason word of a failed relay connection, from its last error:
// "no_answer", "relay_error", "tls", "proxy", "resolve", "timeout", "tcp",
// "websocket", "closed" or "other".
std::string connectFailReason(const std::string& lastError);

// The short detail shown for an unreachable relay: printable ASCII, without
// "socket: ", at most 80 characters; "no answer in 15 s" when empty.
std::string unreachableDetail(const std::string& lastError);

} // namespace sonvale::relayhealth
