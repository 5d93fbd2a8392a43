/*
 * Builds the JSON texts the server sends to phones and checks the ones it receives. Outgoing
 * builders assemble an object and pass it through dump, so all share one format. Incoming text
 * goes through parseStrict, and a resend request then through parseResendRequest, which yields
 * either a fully checked request or nothing. Frame ranges are inclusive pairs of sequence numbers
 * throughout. The functions keep no state between calls.
 */
#include "core/lan/LanMessages.h"

#include <cstdio>

namespace sonvale::lanmsg {

using nlohmann::json;

std::string dump(const json& message)
{
    // Compact, sorted keys (std::map), UTF-8 left as it is; invalid UTF-8
    // from a phone is replaced rather than thrown on.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parseStrict(std::string_view text)
{
    // The JSON library would take a NUL after a complete value as the end of input and would skip
    // a byte order mark, so both are refused beforehand.
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value. Success doesn't mean an
    // object: a bare number or an array passes too.
    json value = json::parse(text, nullptr, false, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::string epochHex(std::uint32_t epoch)
{
    // Eight digits and the terminator. Zero padding matters, as parseEpoch accepts exactly eight
    // characters: 0x1A2B becomes 00001a2b.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", epoch);
    return text;
}

std::string error(const Error& e)
{
    return dump({{"type", "error"}, {"code", e.code}, {"message", e.message}});
}

std::string sessionJoined(const std::string& sessionId, const std::string& name, const StreamConfig& config,
                          bool disableRecording, const std::optional<RepairOffer>& repair)
{
    json cfg = {{"codec", config.codec}, {"channels", config.channels}, {"sampleRate", config.sampleRate}};
    // A bitrate of zero or less leaves the key out.
    if (config.bitrateKbps > 0)
        cfg["bitrate"] = config.bitrateKbps;
    json m = {{"type", "session_joined"},
              {"sessionId", sessionId},
              {"name", name},
              {"config", std::move(cfg)},
              {"transmitterPresent", true},
              {"disableRecording", disableRecording}};
    if (repair)
        m["repair"] = {{"v", 1}, {"epoch", epochHex(repair->epoch)}, {"seconds", repair->seconds}};
    return dump(m);
}

std::string talkbackAllowed(bool allowed)
{
    return dump({{"type", "talkback_allowed"}, {"allowed", allowed}});
}

std::string listenerCount(const std::string& sessionId, int count)
{
    return dump({{"type", "listener_count"}, {"sessionId", sessionId}, {"count", count}});
}

std::string talkbackGrantAccepted()
{
    return dump({{"type", "talkback_grant_out"}, {"accept", true}, {"ttlSeconds", kTalkbackTtlSeconds}});
}

std::string talkbackGrantRefused(const char* reason)
{
    // `reason` must not be null here, since it is copied into a JSON string; resendResult does
    // accept null.
    return dump({{"type", "talkback_grant_out"}, {"accept", false}, {"reason", reason}});
}

std::string talkbackEnded(const std::string& listenerId)
{
    return dump({{"type", "talkback_ended"}, {"listenerId", listenerId}});
}

std::string probeOk(const std::string& sessionId, std::uint16_t port)
{
    return dump({{"type", "probe_ok"}, {"sessionId", sessionId}, {"port", static_cast<unsigned>(port)}});
}

json rangesToJson(const std::vector<Range>& ranges)
{
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    json out = json::array();
    for (const auto& [first, last] : ranges)
        out.push_back(json::array({first, last}));
    return out;
}

std::string resendResult(std::uint32_t epoch, const std::vector<Range>& unavailable, const char* reason)
{
    json m = {{"type", "resend_result"}, {"epoch", epochHex(epoch)}, {"unavailable", rangesToJson(unavailable)}};
    if (reason && *reason)
        m["reason"] = reason;
    return dump(m);
}

std::string streamHealth(std::uint32_t epoch, std::uint64_t hostDropped, std::uint64_t encoderDropped,
                         std::uint32_t atSeq, bool baseline)
{
    json m = {{"type", "stream_health"},
              {"epoch", epochHex(epoch)},
              {"at_seq", atSeq},
              {"host_dropped_frames", hostDropped},
              {"encoder_dropped_frames", encoderDropped}};
    if (baseline)
        m["baseline"] = true;
    return dump(m);
}

void appendRun(std::vector<Range>& runs, std::uint32_t sequence)
{
    // Appending 5, 6, 7 and 9 gives [5,7] and [9,9]. Only the last run is looked at, so sequences
    // should arrive in ascending order; a repeated 7 would start a second run. The check for the
    // highest value stops its successor from wrapping to 0 and merging into a run whose end lies
    // before its start.
    if (!runs.empty() && runs.back().second != 0xFFFFFFFFu && runs.back().second + 1 == sequence) {
        runs.back().second = sequence;
        return;
    }
    runs.emplace_back(sequence, sequence);
}

std::uint64_t countFrames(const std::vector<Range>& runs)
{
    std::uint64_t total = 0;
    for (const auto& [first, last] : runs)
        total += std::uint64_t{last} - first + 1;
    return total;
}

namespace {

bool parseEpoch(const json& value, std::uint32_t& out)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 8)
        return false;
    std::uint32_t v = 0;
    // Each digit shifts in four bits, so eight fill the 32 exactly and none is lost: 0000001f
    // gives 31. `out` is written only once all have passed.
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = (v << 4) | static_cast<std::uint32_t>(digit);
    }
    out = v;
    return true;
}

// An unsigned JSON integer below 2^32. Negative numbers and fractions fail.
bool parseSequence(const json& value, std::uint32_t& out)
{
    // The library counts unsigned values as integers too, while 5.0 is stored as a float and fails
    // here.
    if (!value.is_number_unsigned() && !value.is_number_integer())
        return false;
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return false;
    const auto v = value.get<std::uint64_t>();
    if (v > 0xFFFFFFFFull)
        return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

std::optional<ResendRequest> parseResendRequest(const json& message)
{
    ResendRequest request;
    const auto epoch = message.find("epoch");
    if (epoch == message.end() || !parseEpoch(*epoch, request.epoch))
        return std::nullopt;
    const auto ranges = message.find("ranges");
    // The number of ranges is limited before the loop, which bounds the work one request can
    // cause.
    if (ranges == message.end() || !ranges->is_array() || ranges->empty() || ranges->size() > kMaxResendRanges)
        return std::nullopt;
    for (const auto& range : *ranges) {
        if (!range.is_array() || range.size() != 2)
            return std::nullopt;
        std::uint32_t first = 0, last = 0;
        // Requiring first <= last also keeps the subtraction below from wrapping.
        if (!parseSequence(range[0], first) || !parseSequence(range[1], last) || first > last)
            return std::nullopt;
        // 64-bit on purpose: a range of 2^32 frames must not wrap to 0.
        request.total += std::uint64_t{last} - first + 1;
        // Checked after each range, so the sum can't grow far past the limit. Overlaps count
        // twice: [1,10] with [5,10] makes 16 frames. One bad range rejects the whole request.
        if (request.total > kMaxResendFrames)
            return std::nullopt;
        request.ranges.emplace_back(first, last);
    }
    return request;
}

} // namespace sonvale::lanmsg
