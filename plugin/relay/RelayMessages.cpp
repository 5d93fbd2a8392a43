/*
 * Builds the outgoing relay messages and reads the incoming ones into a typed variant. Each
 * builder fills a JSON object and hands it to serialize, which yields nothing if the text cannot
 * be encoded. In the other direction read parses the text, readTyped picks the struct by "type",
 * and a field that throws ends in an aborted outcome instead of reaching the caller as an
 * exception.
 */
#include "plugin/relay/RelayMessages.h"

#include "platform/Log.h"

#include <algorithm>
#include <cstdio>

namespace sonvale::relaysession {

using nlohmann::json;

std::optional<std::string> serialize(const json& message)
{
    try {
        // dump throws on invalid UTF-8 under its default error handling; the catch turns that into
        // an empty result.
        return message.dump(); // compact; strict UTF-8
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> createSessionMsg(const CreateSession& f)
{
    // A list made up of pairs that start with a string becomes an object, and its keys are sorted
    // whatever order they are written in here.
    json m = {{"type", "create_session"},     {"name", f.name},
              {"pin", f.pin},                 {"codec", f.codec},
              {"channels", f.channels},       {"sampleRate", f.sampleRate},
              {"sessionToken", f.sessionToken}, {"client", f.client},
              {"disableRecording", f.disableRecording}};
    // Integer division drops the rest: 64500 is sent as 64. Below 1000 the result would be 0 or
    // less, so the key is left out.
    if (f.bitrateBps >= 1000)
        m["bitrate"] = f.bitrateBps / 1000;
    return serialize(m);
}

std::optional<std::string> resumeSessionMsg(const std::string& token, const json& client)
{
    json m = {{"type", "resume_session"}, {"sessionToken", token}};
    if (!client.is_null())
        m["client"] = client;
    return serialize(m);
}

std::optional<std::string> registerCodeMsg(const std::string& code, const std::string& sessionId,
                                           const std::string& relayUrl)
{
    return serialize({{"type", "register_code"}, {"code", code}, {"sessionId", sessionId}, {"relayUrl", relayUrl}});
}

std::optional<std::string> talkbackAllowedMsg(bool allowed)
{
    return serialize({{"type", "talkback_allowed"}, {"allowed", allowed}});
}

std::optional<std::string> talkbackGrantMsg(bool accept, const std::string& listenerId)
{
    return serialize({{"type", "talkback_grant"}, {"accept", accept}, {"listenerId", listenerId}});
}

std::optional<std::string> leaveSessionMsg(const std::string& sessionId)
{
    return serialize({{"type", "leave_session"}, {"sessionId", sessionId}});
}

} // namespace sonvale::relaysession

namespace sonvale::relaymsg {

namespace {

using nlohmann::json;

constexpr std::int64_t kMaxRetryAfterMs = 30000;

// Lets FieldTypeError pass through to read, which is its only caller. A new type needs a branch
// here and an alternative in Message.
Message readTyped(const std::string& type, const json& m)
{
    if (type == "session_created") {
        SessionCreated msg;
        msg.sessionId = stringField(m, "sessionId", "");
        // Stays optional so that a missing token differs from an empty one.
        msg.sessionToken = optionalString(m, "sessionToken");
        // Does not throw on a malformed version, so such a field cannot abort the whole
        // session_created message.
        msg.minVersion = minversion::fromJson(m);
        return msg;
    }
    if (type == "session_resumed")
        return SessionResumed{stringField(m, "sessionId", ""), integerField(m, "listenerCount", 0)};
    if (type == "error")
        return Error{optionalString(m, "code")};
    // Both ends are bounded: -5 becomes 0 and 90000 becomes 30000.
    if (type == "server_restarting")
        return ServerRestarting{std::clamp<std::int64_t>(integerField(m, "retryAfterMs", 0), 0, kMaxRetryAfterMs)};
    if (type == "listener_count")
        return ListenerCount{integerField(m, "count", 0)};
    if (type == "code_registered")
        return CodeRegistered{stringField(m, "code", "")};
    if (type == "lan_unreachable")
        return LanUnreachable{lanreport::parse(m)};
    if (type == "lan_retry")
        return LanRetry{stringField(m, "code", "")};
    if (type == "listener_refused")
        return *listenerrefused::parse(m); // the type is right, so it always reads
    if (type == "talkback_request_in")
        return TalkbackRequestIn{stringField(m, "listenerId", "")};
    if (type == "talkback_ended")
        return TalkbackEnded{stringField(m, "listenerId", "")};
    return Unknown{type};
}

} // namespace

Read read(std::string_view text)
{
    Read out;
    const std::optional<json> message = parseObject(text);
    if (!message)
        return out;
    try {
        // The outcome is set only after the whole message has been read. If a field throws,
        // out.message still holds its default, an empty SessionCreated, so callers must look at
        // the outcome before the message.
        out.message = readTyped(stringField(*message, "type", ""), *message);
        out.outcome = Read::Outcome::message;
    } catch (const std::exception& e) {
        out.outcome = Read::Outcome::aborted;
        out.problem = e.what();
    }
    return out;
}

std::string forLog(std::string_view text, std::size_t maxBytes)
{
    return log::escaped(text, maxBytes);
}

void logUnknownType(std::string_view type)
{
    // The type is the relay's own text, hence the escaping before it joins the line.
    log::write(log::Level::debug, log::Dest::systemLog, "[Sonvale] relay msg: type=" + forLog(type));
}

} // namespace sonvale::relaymsg
