#pragma once
// The wire messages of the LAN protocol between the embedded server and the
// phone app: every error code and text, and builders for every JSON message
// the server writes.
//
// Every builder writes compact JSON with the keys of every object in
// ascending byte order (nlohmann::json's sorted map) and UTF-8 left
// unescaped. session_ended is the one fixed text whose keys are not sorted.
// Thread: any; pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonvale::lanmsg {

// One error reply: the "code" and the human-readable "message".
struct Error {
    const char* code;
    const char* message;
};

inline constexpr Error kInvalidJson{"PARSE_ERROR", "Invalid JSON"};
inline constexpr Error kMissingType{"PARSE_ERROR", "Missing type"};
inline constexpr Error kBadJoin{"PARSE_ERROR", "Missing sessionId or malformed pin"};
inline constexpr Error kNotConfigured{"NOT_FOUND", "Session not configured yet"};
inline constexpr Error kSessionNotFound{"NOT_FOUND", "Session not found"};
inline constexpr Error kPinRefused{"PIN_REQUIRED", "PIN is wrong or missing"};
inline constexpr Error kCreateSession{"NOT_SUPPORTED", "Session is hosted by the plugin; use join_session"};
inline constexpr Error kRepairUnavailable{"NOT_SUPPORTED", "Repair is not available"};
inline constexpr Error kNotJoined{"NOT_JOINED", "Join the session first"};
inline constexpr Error kBadResend{"BAD_REQUEST", "Bad resend_request"};
inline constexpr Error kUnknownType{"UNKNOWN_TYPE", "Unknown message type"};
inline constexpr Error kTooLarge{"MESSAGE_TOO_LARGE", "Message too large"};
inline constexpr Error kTooManyConnections{"TOO_MANY_CONNECTIONS", "Too many connections"};

// The fixed 50-byte text sent to every joined listener when the stream stops.
inline constexpr std::string_view kSessionEnded = R"({"type":"session_ended","reason":"stream_stopped"})";

// Largest text or binary message the server accepts from a phone, in bytes.
inline constexpr std::size_t kMaxInboundBytes = 65536;
// Largest timecode_state text the plug-in may forward, in bytes.
inline constexpr std::size_t kMaxTimecodeBytes = 1024;
inline constexpr int kTalkbackTtlSeconds = 600;

// The stream configuration that session_joined reports.
struct StreamConfig {
    std::string codec;
    int channels = 2;
    int sampleRate = 48000;
    int bitrateKbps = 0; // written only when above 0
};

// The repair offer of session_joined, present only while repair is offered.
struct RepairOffer {
    std::uint32_t epoch = 0;
    int seconds = 0;
};

using Range = std::pair<std::uint32_t, std::uint32_t>; // first, last (inclusive)

// Parses a text message strictly: one JSON value and nothing after it, no
// comments, no byte-order mark, no NUL byte anywhere (the JSON library would
// skip a leading mark and stop reading at a NUL). nullopt when anything fails.
[[nodiscard]] std::optional<nlohmann::json> parseStrict(std::string_view text);

// Serialises the way every server message must be written.
std::string dump(const nlohmann::json& message);
// The epoch as exactly 8 lower-case hexadecimal digits.
std::string epochHex(std::uint32_t epoch);

std::string error(const Error& e);
std::string sessionJoined(const std::string& sessionId, const std::string& name, const StreamConfig& config,
                          bool disableRecording, const std::optional<RepairOffer>& repair);
std::string talkbackAllowed(bool allowed);
std::string listenerCount(const std::string& sessionId, int count);
std::string talkbackGrantAccepted();
// reason: "not_joined", "denied" or "busy".
std::string talkbackGrantRefused(const char* reason);
std::string talkbackEnded(const std::string& listenerId);
std::string probeOk(const std::string& sessionId, std::uint16_t port);
// reason: empty, "recording_disabled" or "epoch".
std::string resendResult(std::uint32_t epoch, const std::vector<Range>& unavailable, const char* reason = nullptr);
std::string streamHealth(std::uint32_t epoch, std::uint64_t hostDropped, std::uint64_t encoderDropped,
                         std::uint32_t atSeq, bool baseline);
nlohmann::json rangesToJson(const std::vector<Range>& ranges);

// Extends the last run when `sequence` follows it directly (and the run does
// not end at 4294967295), else starts a new run [sequence, sequence].
void appendRun(std::vector<Range>& runs, std::uint32_t sequence);
// Frames in `runs`, counted in 64 bits so [0, 4294967295] does not wrap.
std::uint64_t countFrames(const std::vector<Range>& runs);

// A resend_request after its syntax checks: the quoted epoch and its ranges.
struct ResendRequest {
    std::uint32_t epoch = 0;
    std::vector<Range> ranges;
    std::uint64_t total = 0; // frames over all ranges
};

inline constexpr std::size_t kMaxResendRanges = 8;
inline constexpr std::uint64_t kMaxResendFrames = 3000;

// "epoch" a string of exactly 8 hex digits (either case); "ranges" 1 to 8
// pairs [first, last] of unsigned integers below 2^32 with first <= last,
// at most 3000 frames in all. nullopt when anything fails.
[[nodiscard]] std::optional<ResendRequest> parseResendRequest(const nlohmann::json& message);

} // namespace sonvale::lanmsg
