/*
 * Keeps the counters, times and recent events of a relay connection under one mutex, and turns raw
 * error texts into a reason word or a short detail. Writers lock, change fields and may push an
 * event; readers get a copy in which stored times have become ages. Ages use the steady clock,
 * while event and error stamps use wall time, so the two must never be subtracted from each other.
 */
#include "plugin/relay/RelayHealth.h"

#include <chrono>

namespace sonvale::relayhealth {

namespace {

// How long the start waits for the relay's answer, as the detail reports it.
constexpr int kAnswerWaitSeconds = 15;
constexpr std::size_t kDetailChars = 80;

std::int64_t unixNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool contains(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

} // namespace

void Health::reset()
{
    // Cleared field by field because the mutex member makes the struct unassignable; a new field
    // must be added here too.
    std::lock_guard lock(mutex);
    framesSent = 0;
    bytesSent = 0;
    framesSkipped = 0;
    lastQueuedBytes = 0;
    lastSendMs = -1;
    lastMessageMs = -1;
    lastHandshakeMs = -1;
    helloSentMs = -1;
    lastError.clear();
    lastErrorAtMs = 0;
    connectionsLost = 0;
    events.clear();
}

void Health::push(const std::string& text)
{
    // Takes no lock itself: noteError calls it with the mutex held, and locking a std::mutex twice
    // on one thread is undefined.
    events.push_back({unixNowMs(), text});
    while (events.size() > kMaxEvents)
        events.pop_front();
}

void Health::noteError(const std::string& text)
{
    std::lock_guard lock(mutex);
    lastError = utf8Prefix(text, kMaxErrorBytes);
    lastErrorAtMs = unixNowMs();
    push("error: " + lastError);
}

Snapshot Health::snapshot() const { return snapshotAt(steadyNowMs()); }

Snapshot Health::snapshotAt(std::int64_t now) const
{
    std::lock_guard lock(mutex);
    Snapshot s;
    s.framesSent = framesSent;
    s.bytesSent = bytesSent;
    s.framesSkipped = framesSkipped;
    s.lastQueuedBytes = lastQueuedBytes;
    // The negative marker is passed through, not subtracted: with now at 5000, a send at 4200
    // gives 800, but no send gives -1.
    s.msSinceSend = lastSendMs < 0 ? -1 : now - lastSendMs;
    s.lastHandshakeMs = lastHandshakeMs;
    s.msSinceMessage = lastMessageMs < 0 ? -1 : now - lastMessageMs;
    s.lastError = lastError;
    s.lastErrorAtMs = lastErrorAtMs;
    s.connectionsLost = connectionsLost;
    s.events.assign(events.begin(), events.end());
    return s;
}

std::string utf8Prefix(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    // Step back over continuation bytes to the start of the sequence that the
    // cut would split; at most three, so invalid input still keeps its bytes.
    std::size_t cut = maxBytes;
    // For "a" plus a two-byte letter and maxBytes 2, text[2] is a continuation byte, so cut drops
    // to 1, where the lead byte stands, and only "a" is kept.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0xC0)
        cut = maxBytes; // not inside a well-formed sequence: the plain cut splits nothing valid
    return std::string(text.substr(0, cut));
}

std::string connectFailReason(const std::string& e)
{
    // The order of the tests decides, since a text may match several: "TCP connect timed out"
    // gives "timeout", not "tcp", and whatever carries "relay: " is a relay error even if it
    // mentions TLS.
    if (e.empty())
        return "no_answer";
    if (contains(e, "relay: "))
        return "relay_error";
    if (contains(e, "TLS"))
        return "tls";
    if (contains(e, "Proxy"))
        return "proxy";
    if (contains(e, "Resolution failed"))
        return "resolve";
    if (contains(e, "timed out"))
        return "timeout";
    if (contains(e, "TCP"))
        return "tcp";
    if (contains(e, "WebSocket"))
        return "websocket";
    if (e == "gave up reconnecting" || contains(e, "closed"))
        return "closed";
    return "other";
}

std::string unreachableDetail(const std::string& lastError)
{
    std::string text = lastError;
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    // Removed before the cut, so the prefix does not use up any of the 80 characters.
    if (text.starts_with("socket: "))
        text.erase(0, 8);
    if (text.size() > kDetailChars)
        text.resize(kDetailChars);
    if (text.empty())
        return "no answer in " + std::to_string(kAnswerWaitSeconds) + " s";
    return text;
}

} // namespace sonvale::relayhealth
