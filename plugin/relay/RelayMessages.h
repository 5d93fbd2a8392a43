#pragma once
// The message contract with the maker's relay, both directions.
//
// Going out: one compact JSON object per text message, keys in ascending
// byte order (nlohmann::json keeps objects as sorted maps), UTF-8 unescaped.
// A text that is not valid UTF-8 fails the serialisation: the builder returns
// nothing and the message is not sent.
//
// Coming in: read leniently. Text that is not a JSON object is ignored. A
// missing field takes its default; an integer given with a fraction is cut
// toward zero, a boolean counts as 0 or 1; a field present with a type that
// cannot be read ends the handling of that one message ("aborted") and
// nothing else. Texts from the relay that reach the log go through forLog.
// Thread: any; pure apart from logUnknownType.
#include "platform/Log.h"
#include "plugin/relay/LanReport.h"
#include "plugin/relay/ListenerRefused.h"
#include "plugin/relay/MinVersion.h"
#include "plugin/relay/RelayFields.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sonvale::relaysession {

struct CreateSession {
    std::string name;
    std::string pin; // always sent, even empty
    std::string codec; // codec word, e.g. "opus_64"
    int channels = 2;
    int sampleRate = 48000;
    std::string sessionToken;
    std::int64_t bitrateBps = 0; // sent as kbit/s, only when 1000 or more
    nlohmann::json client = nlohmann::json::object();
    bool disableRecording = false;
};

// Compact, sorted keys; nothing when a text is not valid UTF-8.
std::optional<std::string> serialize(const nlohmann::json& message);

std::optional<std::string> createSessionMsg(const CreateSession& fields);
// "client" is left out when the descriptor is null.
std::optional<std::string> resumeSessionMsg(const std::string& token, const nlohmann::json& client);
std::optional<std::string> registerCodeMsg(const std::string& code, const std::string& sessionId,
                                           const std::string& relayUrl);
std::optional<std::string> talkbackAllowedMsg(bool allowed);
std::optional<std::string> talkbackGrantMsg(bool accept, const std::string& listenerId);
std::optional<std::string> leaveSessionMsg(const std::string& sessionId);

} // namespace sonvale::relaysession

namespace sonvale::relaycodec {

// The relay refuses PCM audio: "PCM_NOT_ALLOWED".
inline bool isPcmRefused(const std::string& code) { return code == "PCM_NOT_ALLOWED"; }
// The relay refuses the pending share code: "NOT_AUTHORIZED" or "CAPACITY".
inline bool isCodeRejected(const std::string& code) { return code == "NOT_AUTHORIZED" || code == "CAPACITY"; }

} // namespace sonvale::relaycodec

namespace sonvale::relaymsg {

struct SessionCreated {
    std::string sessionId;
    std::optional<std::string> sessionToken;
    minversion::Requirement minVersion;
};
struct SessionResumed {
    std::string sessionId;
    std::int64_t listenerCount = 0;
};
struct Error {
    std::optional<std::string> code; // absent: the message had none
};
struct ServerRestarting {
    std::int64_t retryAfterMs = 0; // 0 to 30000
};
struct ListenerCount {
    std::int64_t count = 0;
};
struct CodeRegistered {
    std::string code;
};
struct LanUnreachable {
    std::optional<lanreport::Report> report; // absent: refused (log it)
};
struct LanRetry {
    std::string code;
};
struct TalkbackRequestIn {
    std::string listenerId;
};
struct TalkbackEnded {
    std::string listenerId;
};
// Any other "type", including none ("").
struct Unknown {
    std::string type;
};

using Message = std::variant<SessionCreated, SessionResumed, Error, ServerRestarting, ListenerCount, CodeRegistered,
                             LanUnreachable, LanRetry, listenerrefused::Refusal, TalkbackRequestIn, TalkbackEnded,
                             Unknown>;

struct Read {
    enum class Outcome {
        ignored, // not JSON, or not an object: no effect, no log line
        aborted, // a field had a type that cannot be read: `problem` says which
        message,
    };
    Outcome outcome = Outcome::ignored;
    Message message;
    std::string problem;
};

// One text message from the relay. Never throws.
Read read(std::string_view text);

// Outside text fit for a log line (relay fields, relay error codes, socket
// and proxy errors): log::escaped, under the relay code's names.
inline constexpr std::size_t kLogTextBytes = log::kEscapedTextBytes;
// For error texts that carry a prefix of ours ("Relay: ...", a socket error).
inline constexpr std::size_t kLogErrorBytes = log::kEscapedErrorBytes;
std::string forLog(std::string_view text, std::size_t maxBytes = kLogTextBytes);

// "[Sonvale] relay msg: type=<type>" at debug level.
void logUnknownType(std::string_view type);

} // namespace sonvale::relaymsg
