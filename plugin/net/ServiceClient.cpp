/*
 * Speaks to the companion service over a pipe, one request and one reply at a time. connect() must
 * come first: it gets the service started, opens the pipe, checks which process serves it and
 * exchanges a greeting. The other calls build a request and pass it to exchange(), which encodes,
 * sends and decodes. A transport failure or an unreadable reply closes the pipe, while a refusal
 * by the service is kept in serviceError and leaves it open. Platform failures during connect()
 * leave their code in platformCode.
 */
#include "plugin/net/ServiceClient.h"

#include "core/lan/LoopbackProof.h"

#include <cstring>

namespace sonvale::netsvc::client {

// A null pointer or a zero length is accepted and does nothing.
void wipe(void* pointer, std::size_t length) noexcept
{
    if (pointer != nullptr && length > 0)
        net::loopproof::secureZero(pointer, length);
}

void wipe(std::string& text) noexcept { net::loopproof::secureZero(text); }

namespace {

// Folds all bytes together without an early exit, so the number of steps does not depend on where
// a secret's first non-zero byte lies. A length of 0 counts as all zero.
bool allZero(const std::uint8_t* bytes, std::size_t length)
{
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < length; ++i)
        any |= bytes[i];
    return any == 0;
}

void wipeReplySecrets(Reply& reply)
{
    wipe(reply.secret, sizeof reply.secret);
    wipe(reply.tunnelValue, sizeof reply.tunnelValue);
}

} // namespace

Outcome Client::connect(const Cancel& cancel)
{
    // Drops the earlier pipe and clears both error codes, so what is left after a failure
    // describes this attempt only.
    close();
    serviceError = Error::ok;
    platformCode = 0;
    if (cancelled(cancel))
        return Outcome::pipeNotReady;

    ServiceQuery query = platform->queryService();
    if (query.state == ServiceQuery::notInstalled)
        return Outcome::notInstalled;
    if (query.state == ServiceQuery::disabled)
        return Outcome::disabled;
    if (query.state == ServiceQuery::failed) {
        platformCode = query.errorCode;
        return Outcome::queryFailed;
    }
    if (query.state == ServiceQuery::startPending) {
        const std::uint64_t deadline = platform->nowMs() + timeouts.startWaitMs;
        // The deadline is tested before each sleep, so the wait overruns by about one poll
        // interval at most, plus the query itself. The loop ends on any other state; the failing
        // ones are sorted out right after it, and running goes on to the pipe.
        while (query.state == ServiceQuery::startPending) {
            if (platform->nowMs() >= deadline) {
                platformCode = query.errorCode;
                return Outcome::startFailed;
            }
            if (cancelled(cancel))
                return Outcome::pipeNotReady;
            platform->sleepMs(kPollMs);
            query = platform->queryService();
        }
        if (query.state == ServiceQuery::notInstalled)
            return Outcome::notInstalled;
        if (query.state == ServiceQuery::disabled)
            return Outcome::disabled;
        if (query.state == ServiceQuery::failed) {
            platformCode = query.errorCode;
            return Outcome::startFailed;
        }
    }
    // Also reached when a pending start ended in stopped, which gives the service one more start.
    // A zero code does not prove that it runs yet; that is checked once the pipe is open.
    if (query.state == ServiceQuery::stopped) {
        if (const std::uint32_t code = platform->startService(); code != 0) {
            platformCode = code;
            // Code 5 is reported apart from other failures, here and when the pipe cannot be
            // opened.
            return code == 5 ? Outcome::startNotAllowed : Outcome::startFailed;
        }
    }

    std::uint32_t code = 0;
    pipe = platform->openPipe(timeouts.pipeOpenMs, code, cancel);
    if (!pipe) {
        platformCode = code;
        return code == 5 ? Outcome::startNotAllowed : Outcome::pipeNotReady;
    }
    if (cancelled(cancel)) {
        close();
        return Outcome::pipeNotReady;
    }

    // The pipe's name can be taken by any program: only the running service's
    // own process is spoken to.
    const std::uint32_t serverPid = pipe->serverProcessId();
    const std::uint64_t runningDeadline = platform->nowMs() + timeouts.runningWaitMs;
    // Asked again after the pipe was opened, so that the process id compared below is current. The
    // pipe may open before the platform reports the service as running, hence the short wait.
    query = platform->queryService();
    while (query.state != ServiceQuery::running && platform->nowMs() < runningDeadline) {
        if (cancelled(cancel)) {
            close();
            return Outcome::pipeNotReady;
        }
        platform->sleepMs(kPollMs);
        query = platform->queryService();
    }
    // Zero stands for an unknown id on either side and is refused first; otherwise two unknown ids
    // would compare as equal.
    if (query.state != ServiceQuery::running || query.processId == 0 || serverPid == 0 ||
        query.processId != serverPid) {
        close();
        return Outcome::notTheService;
    }

    // Nothing is sent until the process check has passed. If the greeting fails in any way, the
    // pipe is closed, so a connected client has always agreed on the protocol version.
    const Outcome greeted = hello();
    if (greeted != Outcome::ok)
        close();
    return greeted;
}

Outcome Client::hello()
{
    Request request;
    request.op = Op::hello;
    request.version = kProtocolVersion;
    Reply reply;
    const Outcome outcome = exchange(request, reply);
    if (outcome == Outcome::ok) {
        if (reply.protocolVersion != kProtocolVersion)
            return Outcome::versionMismatch;
        version = reply.serviceVersion;
        return Outcome::ok;
    }
    // A version clash can be noticed by either side: by us in a good reply, or by the service as a
    // refusal. Both end as versionMismatch.
    if (outcome == Outcome::requestRefused)
        return reply.error == Error::unsupportedProtocolVersion ? Outcome::versionMismatch : Outcome::requestRefused;
    return outcome;
}

bool Client::pipeAlive() { return pipe && pipe->alive(); }

// Every request goes through here. The reply is of use to the caller only on ok; on requestRefused
// it carries the service's error.
Outcome Client::exchange(const Request& request, Reply& reply)
{
    if (!pipe)
        return Outcome::pipeIo;
    aliveAtFailure = false;

    std::uint8_t buffer[kBufferBytes];
    const std::size_t length = encodeRequest(request, buffer, sizeof buffer);
    // The request could not be encoded. Nothing was sent, so the pipe stays open.
    if (length == 0) {
        wipe(buffer, sizeof buffer);
        return Outcome::replyRefused;
    }
    std::uint8_t received[kBufferBytes];
    std::size_t receivedLength = 0;
    const bool answered = pipe->transact(buffer, length, received, sizeof received, receivedLength, timeouts.callMs);
    wipe(buffer, length); // a request carries the TXT record and the stream name
    // The reported length is checked before decoding, since a larger one would make decodeReply
    // read past the buffer.
    if (!answered || receivedLength > sizeof received) {
        wipe(received, sizeof received);
        // Must be asked before close(). It records whether the pipe was still alive when the call
        // failed, as against a pipe that had gone.
        aliveAtFailure = pipe->alive();
        close();
        return Outcome::pipeIo;
    }
    reply = Reply{};
    const Error decoded = decodeReply(received, receivedLength, request.op, reply);
    wipe(received, sizeof received);
    if (decoded != Error::ok) {
        // Decoding may have stopped halfway with a secret already filled in.
        wipeReplySecrets(reply);
        close();
        return Outcome::replyRefused;
    }
    if (!reply.ok) {
        serviceError = reply.error;
        return Outcome::requestRefused;
    }
    return Outcome::ok;
}

// Builds the request for a registration. A null name sends none, and a name or TXT entry that does
// not fit the request ends the call before anything reaches the pipe.
Outcome Client::sendRegistration(Op op, std::uint32_t id, const std::string* name, std::uint16_t loopbackPort,
                                 const TxtEntries& txt, bool withTxt, std::uint16_t wifiPort, Reply& reply,
                                 bool tunnel)
{
    serviceError = Error::ok;
    Request request;
    request.op = op;
    request.id = id;
    if (name != nullptr && setRequestName(request, name->data(), name->size()) != Error::ok)
        return Outcome::replyRefused;
    request.loopbackPort = loopbackPort;
    request.wifiPort = wifiPort;
    request.tunnel = tunnel;
    if (withTxt) {
        for (const auto& [key, value] : txt)
            if (addRequestTxt(request, key.data(), key.size(), value.data(), value.size()) != Error::ok)
                return Outcome::replyRefused;
    }
    return exchange(request, reply);
}

Outcome Client::registerStream(std::uint32_t id, const std::string* name, std::uint16_t loopbackPort,
                               const TxtEntries& txt, std::uint16_t wifiPort, RegisterResult& result,
                               bool wantTunnel)
{
    Reply reply;
    const Outcome outcome = sendRegistration(Op::registerStream, id, name, loopbackPort, txt, !txt.empty(),
                                             wifiPort, reply, wantTunnel);
    if (outcome != Outcome::ok) {
        wipeReplySecrets(reply);
        return outcome;
    }
    const bool valuePresent = !allZero(reply.tunnelValue, sizeof reply.tunnelValue);
    const bool portPresent = reply.tunnelPort != 0;
    // The secret must be present, tunnel port and tunnel value must come together, and a port that
    // was not asked for is refused.
    bool refused = allZero(reply.secret, sizeof reply.secret) || (!wantTunnel && portPresent) ||
                   (valuePresent != portPresent);
    // With a loopback port the reply must name a Wi-Fi port of 1024 or above. Without one the
    // stream is tunnel-only: loopbackPort 0 with wantTunnel, tunnelPort 50000, a non-zero value
    // and wifiPort 0 passes, while the same reply with wifiPort 8080 is refused.
    if (loopbackPort != 0)
        refused = refused || reply.wifiPort < 1024;
    else
        refused = refused || !wantTunnel || reply.wifiPort != 0 || !portPresent;
    if (refused) {
        wipeReplySecrets(reply);
        close();
        return Outcome::replyRefused;
    }
    // The result is written only once all checks have passed, so a failed call leaves the caller's
    // copy untouched.
    result.wifiPort = loopbackPort != 0 ? reply.wifiPort : 0;
    result.mdns = static_cast<std::uint8_t>(reply.mdns);
    std::memcpy(result.secret, reply.secret, sizeof result.secret);
    result.tunnelPort = reply.tunnelPort;
    std::memcpy(result.tunnelValue, reply.tunnelValue, sizeof result.tunnelValue);
    wipeReplySecrets(reply);
    return Outcome::ok;
}

// Replaces a stream's TXT record; mdns changes only on success. Unlike registerStream, which
// leaves the record out when the list is empty, this sends it regardless.
Outcome Client::updateStream(std::uint32_t id, const TxtEntries& txt, std::uint8_t& mdns)
{
    serviceError = Error::ok;
    Request request;
    request.op = Op::updateStream;
    request.id = id;
    request.hasTxt = true; // an empty list sends an empty record
    for (const auto& [key, value] : txt)
        if (addRequestTxt(request, key.data(), key.size(), value.data(), value.size()) != Error::ok)
            return Outcome::replyRefused;
    Reply reply;
    const Outcome outcome = exchange(request, reply);
    if (outcome == Outcome::ok)
        mdns = static_cast<std::uint8_t>(reply.mdns);
    return outcome;
}

Outcome Client::unregisterStream(std::uint32_t id)
{
    serviceError = Error::ok;
    Request request;
    request.op = Op::unregisterStream;
    request.id = id;
    Reply reply;
    return exchange(request, reply);
}

// Does not reset serviceError, so the code of an earlier refusal survives a successful status
// call.
Outcome Client::status(Reply& reply, bool wantCounters)
{
    Request request;
    request.op = Op::status;
    // For this operation the tunnel field carries the wish for counters.
    request.tunnel = wantCounters;
    return exchange(request, reply);
}

} // namespace sonvale::netsvc::client
