// Text messages from phones: parsing and dispatch, join with the PIN check,
// leave, probe, talkback request and end, the WebRTC signalling relay, and
// the control operations that talk to every listener.
#include "core/lan/SharedCore.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

namespace sonvale {

using nlohmann::json;

namespace {

// The string value of `key`, or null when it is missing or not a string.
const std::string* stringField(const json& message, const char* key)
{
    auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        return nullptr;
    // Points into the message instead of copying, so the result is valid only as long as that json
    // object lives unchanged.
    return &it->get_ref<const std::string&>();
}

// Compares hashes in a time that does not depend on where they differ. The length test has to come
// first, because CRYPTO_memcmp reads the same number of bytes from both.
bool pinMatches(const std::string& given, const std::string& expectedHash)
{
    const std::string hash = sha256hex(given);
    return hash.size() == expectedHash.size() &&
           CRYPTO_memcmp(hash.data(), expectedHash.data(), hash.size()) == 0;
}

} // namespace

// Parses, drops the ignored types, applies the rate limit and then hands the message to the
// handler for its type. A null limits skips the rate check.
void EmbeddedServer::SharedCore::onTextMessage(const std::string& clientId, const std::string& text,
                                               server::PeerLimits* limits)
{
    // Parsing comes before the rate check because the type decides whether a message counts. type
    // points into parsed, so parsed has to stay alive until the dispatch is done.
    const auto parsed = lanmsg::parseStrict(text);
    const std::string* type = parsed && parsed->is_object() ? stringField(*parsed, "type") : nullptr;
    // The ignored types make the server send nothing, so they cost nothing:
    // a phone may hand over its logs as fast as it likes.
    if (type && (*type == "talkback_grant" || *type == "talkback_allowed" || *type == "client_logs"))
        return;
    // Placed ahead of the error replies, so messages that are not JSON or have no type use up the
    // allowance too.
    if (limits && !admitMessage(clientId, *limits))
        return;
    if (!parsed) {
        sendError(clientId, lanmsg::kInvalidJson);
        return;
    }
    const json& message = *parsed;
    if (!type) {
        sendError(clientId, lanmsg::kMissingType);
        return;
    }
    const std::string& t = *type;
    if (t == "join_session")
        onJoinSession(clientId, message);
    else if (t == "leave_session")
        onLeaveSession(clientId, message);
    else if (t == "probe")
        onProbe(clientId);
    else if (t == "talkback_request")
        onTalkbackRequestMsg(clientId);
    else if (t == "talkback_end")
        onTalkbackEndMsg(clientId);
    else if (t == "resend_request")
        onResendRequest(clientId, message);
    else if (t == "sdp_offer")
        onSdpOffer(clientId, message);
    else if (t == "sdp_answer")
        onSdpAnswer(clientId, message);
    else if (t == "ice_candidate")
        onIceCandidate(clientId, message);
    else if (t == "create_session")
        sendError(clientId, lanmsg::kCreateSession);
    else
        sendError(clientId, lanmsg::kUnknownType);
}

// Checks the request, marks the client joined and builds the replies under coreLock, then sends
// them after release. A repeated join is harmless: the set holds the id once and the replies are
// simply sent again.
void EmbeddedServer::SharedCore::onJoinSession(const std::string& clientId, const json& message)
{
    const std::string* requested = stringField(message, "sessionId");
    std::string givenPin;
    bool malformed = requested == nullptr;
    // A missing pin is not malformed; it counts as an empty one and is refused later if a PIN is
    // set. A pin of another type, such as the number 1234, is malformed.
    if (auto it = message.find("pin"); it != message.end()) {
        if (it->is_string())
            givenPin = it->get<std::string>();
        else
            malformed = true;
    }
    if (malformed) {
        sendError(clientId, lanmsg::kBadJoin);
        return;
    }

    std::string joinedText, allowedText, healthText;
    std::shared_ptr<const Snapshot> oldSnapshot;
    {
        // A unique_lock, so the refusal path can release it before sending. The checks run from
        // general to specific: the PIN is compared only once the server is configured and the
        // session matches.
        std::unique_lock lock(coreLock);
        const lanmsg::Error* refusal = nullptr;
        if (!configured)
            refusal = &lanmsg::kNotConfigured;
        else if (*requested != sessionId && *requested != "default")
            refusal = &lanmsg::kSessionNotFound;
        else if (!pin.empty() && !pinMatches(givenPin, pinHash))
            refusal = &lanmsg::kPinRefused;
        if (refusal) {
            const Peer peer = peerLocked(clientId);
            const std::string text = lanmsg::error(*refusal);
            lock.unlock();
            sendText(peer, text);
            return;
        }

        auto it = clients.find(clientId);
        // The client may have disconnected since its message came in. Joining it anyway would
        // leave an id in joinedIds with no entry in clients.
        if (it == clients.end())
            return;
        it->second.joined = true;
        // Keeps serviceHealth from sending to this client until the replies below are out.
        it->second.joinAnswered = false;
        joinedIds.insert(clientId);
        oldSnapshot = publishListenerSnapshotLocked();

        // Offer, format and drop counts are read under one lock, so the replies describe the same
        // moment and the same history.
        std::optional<lanmsg::RepairOffer> offer;
        if (repairOfferedLocked())
            offer = lanmsg::RepairOffer{repairHistory->epoch(), repairSeconds};
        joinedText = lanmsg::sessionJoined(sessionId, streamName, {codec, channels, sampleRate, bitrateKbps},
                                           disableRecording, offer);
        allowedText = lanmsg::talkbackAllowed(talkbackAllowed);
        const auto host = hostDroppedFrames.load(std::memory_order_relaxed);
        const auto encoder = encoderDroppedFrames.load(std::memory_order_relaxed);
        // serviceHealth reports changes alone, so a phone joining after the drops would not hear
        // of them without this message.
        if (offer && (host != 0 || encoder != 0))
            healthText = lanmsg::streamHealth(offer->epoch, host, encoder,
                                              dropsAtSeq.load(std::memory_order_relaxed), true);
    }
    oldSnapshot.reset();

    // The order is part of the exchange: the joined reply first, then the talkback permission,
    // then the health report if there is one.
    sendRaw(clientId, joinedText);
    sendRaw(clientId, allowedText);
    if (!healthText.empty())
        sendRaw(clientId, healthText);
    {
        // Looked up again because the client may have left while the replies were sent without the
        // lock.
        std::lock_guard lock(coreLock);
        if (auto it = clients.find(clientId); it != clients.end())
            it->second.joinAnswered = true;
    }
    // Only now, so the joiner's own count comes after its replies.
    publishListenerCount(true);
}

// The connection stays open and the client may join again. If it held the talkback slot, the slot
// is freed and the host is told after coreLock is released.
void EmbeddedServer::SharedCore::onLeaveSession(const std::string& clientId, const json&)
{
    TalkbackEndedHook ended;
    std::shared_ptr<const Snapshot> oldSnapshot;
    {
        std::lock_guard lock(coreLock);
        joinedIds.erase(clientId);
        if (auto it = clients.find(clientId); it != clients.end())
            it->second.joined = false;
        oldSnapshot = publishListenerSnapshotLocked();
        ended = releaseTalkbackSlotLocked(clientId);
    }
    oldSnapshot.reset();
    publishListenerCount(true);
    callEndedHook(ended);
}

// For a client that has not joined, a probe is the whole conversation: it gets the session id and
// port and is then closed. A joined client keeps its connection.
void EmbeddedServer::SharedCore::onProbe(const std::string& clientId)
{
    Peer peer;
    bool joined = false;
    {
        std::lock_guard lock(coreLock);
        auto it = clients.find(clientId);
        if (it == clients.end())
            return;
        peer = peerLocked(clientId);
        joined = it->second.joined;
    }
    sendText(peer, lanmsg::probeOk(sessionId, port.load()));
    if (!joined)
        closeQuietly(peer.ws);
}

// Returns null when the client may have the slot, otherwise the reason as a string literal, which
// stays valid after the lock is gone. The current owner asking again is not "busy".
const char* EmbeddedServer::SharedCore::talkbackRefusalLocked(const std::string& clientId) const
{
    auto it = clients.find(clientId);
    if (it == clients.end() || !it->second.joined)
        return "not_joined";
    if (!talkbackAllowed)
        return "denied";
    if (!talkbackOwner.empty() && talkbackOwner != clientId)
        return "busy";
    return nullptr;
}

// Works in three steps: check under coreLock, ask the host without it, check again before
// granting. The host may take its time or call back into the core while it decides.
void EmbeddedServer::SharedCore::onTalkbackRequestMsg(const std::string& clientId)
{
    const char* reason = nullptr;
    TalkbackRequestHook request;
    {
        std::lock_guard lock(coreLock);
        reason = talkbackRefusalLocked(clientId);
        // Without a hook there is no host to ask, so the request is denied.
        if (!reason && !talkbackRequestHook)
            reason = "denied";
        else if (!reason) {
            request = talkbackRequestHook;
            // Counted in the same locked step as the copy, so a stopServer running at the same
            // time waits for the host's answer.
            hookCallsInFlight.fetch_add(1);
        }
    }

    if (!reason) {
        bool accepted = false;
        // An exception leaves accepted false and so counts as a refusal by the host.
        try {
            accepted = request();
        } catch (...) {
        }
        endTalkbackCall();
        if (!accepted) {
            reason = "denied";
        } else {
            TalkbackEndedHook ended;
            {
                // Asked again: the permission, the slot and the requester may
                // have changed while the host was asked.
                std::lock_guard lock(coreLock);
                // Two phones can both pass the first check while the host is being asked. The
                // first to get here takes the slot; the second now sees "busy" and is refused.
                reason = talkbackRefusalLocked(clientId);
                if (!reason)
                    talkbackOwner = clientId;
                // The host accepted a talkback the server does not grant:
                // tell it the talkback is over (not for "busy": the host's
                // talkback then belongs to the other listener).
                if (reason && std::string_view(reason) != "busy")
                    ended = takeEndedHookLocked();
            }
            // Called after coreLock is released. The hook is empty, and the call does nothing,
            // when the slot was granted or went to someone else.
            callEndedHook(ended);
        }
    }
    sendRaw(clientId, reason ? lanmsg::talkbackGrantRefused(reason) : lanmsg::talkbackGrantAccepted());
}

// The confirmation goes out even if the client did not hold the slot, but the host's hook runs
// only for the actual owner.
void EmbeddedServer::SharedCore::onTalkbackEndMsg(const std::string& clientId)
{
    TalkbackEndedHook ended;
    {
        std::lock_guard lock(coreLock);
        ended = releaseTalkbackSlotLocked(clientId);
    }
    callEndedHook(ended);
    sendRaw(clientId, lanmsg::talkbackEnded(clientId));
}

// With a target the text goes to that id; without one, to the joined clients except the sender.
// The ids are copied under coreLock so that the sending happens without it.
void EmbeddedServer::SharedCore::relayToPeers(const std::string& clientId, const std::string& text,
                                              const std::string* target)
{
    std::vector<std::string> recipients;
    {
        std::lock_guard lock(coreLock);
        if (target) {
            recipients.push_back(*target);
        } else {
            for (const auto& id : joinedIds)
                if (id != clientId)
                    recipients.push_back(id);
        }
    }
    for (const auto& id : recipients)
        sendRaw(id, text);
}

// A required field that is missing or not a string drops the message without a reply. With
// targeted set, a message lacking targetClientId gives a null target and so goes to the other
// joined clients.
void EmbeddedServer::SharedCore::relaySignal(const std::string& clientId, const json& message, const char* type,
                                             std::initializer_list<const char*> fields, bool targeted)
{
    // Built anew: only the named fields travel, unread, plus the sender's id.
    json relayed = {{"type", type}, {"fromClientId", clientId}};
    for (const char* field : fields) {
        const auto* value = stringField(message, field);
        if (!value)
            return;
        relayed[field] = *value;
    }
    relayToPeers(clientId, lanmsg::dump(relayed), targeted ? stringField(message, "targetClientId") : nullptr);
}

void EmbeddedServer::SharedCore::onSdpOffer(const std::string& clientId, const json& message)
{
    relaySignal(clientId, message, "sdp_offer", {"sessionId", "sdp"}, true);
}

// Not targeted: a targetClientId in the message is ignored and the answer goes to the other joined
// clients.
void EmbeddedServer::SharedCore::onSdpAnswer(const std::string& clientId, const json& message)
{
    relaySignal(clientId, message, "sdp_answer", {"sessionId", "sdp"}, false);
}

void EmbeddedServer::SharedCore::onIceCandidate(const std::string& clientId, const json& message)
{
    relaySignal(clientId, message, "ice_candidate", {"sessionId", "candidate", "mid"}, false);
}

// Withdrawing the permission also ends a running talkback. Flag and slot change under one lock, so
// a request still waiting for the host finds the new flag at its second check and is refused.
void EmbeddedServer::SharedCore::setTalkbackAllowed(bool allowed)
{
    std::string allowedText, formerOwner;
    TalkbackEndedHook ended;
    {
        std::lock_guard lock(coreLock);
        talkbackAllowed = allowed;
        allowedText = lanmsg::talkbackAllowed(allowed);
        if (!allowed && !talkbackOwner.empty()) {
            // Copied first, because releasing the slot clears talkbackOwner and the id is still
            // needed for the message below.
            formerOwner = talkbackOwner;
            ended = releaseTalkbackSlotLocked(formerOwner);
        }
    }
    broadcastRaw(allowedText);
    if (!formerOwner.empty()) {
        sendRaw(formerOwner, lanmsg::talkbackEnded(formerOwner));
        callEndedHook(ended);
    }
}

// Unmarks the joined clients and publishes one count for the whole group before closing them.
// Their entries stay until the close handlers run, which then find them not joined and publish no
// further counts. A talkback slot is freed by its owner's disconnect.
void EmbeddedServer::SharedCore::disconnectAllListeners()
{
    std::vector<Peer> peers;
    std::shared_ptr<const Snapshot> oldSnapshot;
    {
        std::lock_guard lock(coreLock);
        for (auto& [id, info] : clients) {
            if (info.joined && info.ws)
                peers.push_back({id, info.ws, info.limits});
            info.joined = false;
        }
        joinedIds.clear();
        // Swapped in under the lock together with the cleared flags, so snapshot and table agree.
        // The old one is let go after release.
        oldSnapshot = exchangeSnapshot(std::make_shared<Snapshot>());
    }
    oldSnapshot.reset();
    publishListenerCount(false);
    const std::string ended(lanmsg::kSessionEnded);
    for (const auto& peer : peers) {
        sendText(peer, ended);
        closeQuietly(peer.ws);
    }
}

// Forwards the host's text unchanged, once it has passed as a JSON object of type timecode_state
// within the size limit. True means the text was accepted and handed on, even if nobody was
// listening.
bool EmbeddedServer::SharedCore::sendTimecodeState(const std::string& text)
{
    if (text.empty() || text.size() > lanmsg::kMaxTimecodeBytes)
        return false;
    const auto parsed = lanmsg::parseStrict(text);
    if (!parsed || !parsed->is_object())
        return false;
    const auto* type = stringField(*parsed, "type");
    if (!type || *type != "timecode_state")
        return false;

    // Collected under coreLock and sent to afterwards, so a slow send does not hold up joins and
    // disconnects.
    std::vector<Peer> peers;
    {
        std::lock_guard lock(coreLock);
        for (const auto& id : joinedIds)
            if (auto it = clients.find(id); it != clients.end() && it->second.ws && it->second.ws->isOpen())
                peers.push_back({id, it->second.ws, it->second.limits});
    }
    for (const auto& peer : peers)
        sendText(peer, text);
    return true;
}

} // namespace sonvale
