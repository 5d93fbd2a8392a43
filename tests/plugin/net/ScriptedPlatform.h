/*
 * Lets a Client run its connect and request paths with no real service, pipe or waiting. openPipe
 * hands out a ScriptedPipe, which decodes each request, logs it with the virtual time in the
 * shared Transcript and passes it to the platform's answer. The pipe reaches answer and clock
 * through the platform, so a test may change them after connecting, but the platform must outlive
 * its pipes. The process id is copied when the pipe opens and has to be set before that.
 */
#pragma once
// A scripted companion-service platform: service states, start and pipe-open
// codes answered from lists, a virtual clock that moves only when slept, and
// pipes whose replies a test writes as decoded Reply records (or raw
// payloads), produced with the service's own encoder.
#include "plugin/net/ServiceClient.h"

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sonvale::netsvc::testing {

using client::ServiceQuery;
using Bytes = std::vector<std::uint8_t>;

// A reply payload (op byte first) for `reply`, encoded the service's way.
inline Bytes replyPayload(const Reply& reply)
{
    std::uint8_t frame[kMaxFrameBytes];
    const std::size_t n = encodeReply(reply, frame, sizeof frame);
    // The first 4 bytes of the frame are dropped, so a 37-byte frame gives a 33-byte payload. A
    // length below 4 gives an empty payload instead of a range that ends before it starts.
    return n < 4 ? Bytes{} : Bytes(frame + 4, frame + n);
}

inline Reply okReply(Op op)
{
    Reply r;
    r.op = op;
    r.ok = true;
    return r;
}

inline Reply helloReply(std::uint32_t protocol = 1, std::uint32_t serviceVersion = 70000)
{
    Reply r = okReply(Op::hello);
    r.protocolVersion = protocol;
    r.serviceVersion = serviceVersion;
    return r;
}

inline Reply refusal(Op op, Error error)
{
    Reply r;
    r.op = op;
    r.ok = false;
    r.error = error;
    return r;
}

// Each byte argument fills its whole array: 7 gives a secret of all sevens, and 0 gives the
// all-zero secret that the registration test expects to be refused.
inline Reply registered(std::uint16_t wifiPort, std::uint8_t secretByte, std::uint16_t tunnelPort = 0,
                        std::uint8_t tunnelByte = 0)
{
    Reply r = okReply(Op::registerStream);
    r.wifiPort = wifiPort;
    std::memset(r.secret, secretByte, sizeof r.secret);
    r.tunnelPort = tunnelPort;
    std::memset(r.tunnelValue, tunnelByte, sizeof r.tunnelValue);
    return r;
}

struct Transcript {
    std::mutex mu;
    std::vector<Request> requests;
    std::vector<std::uint64_t> times;
};

// Answers one decoded request: a payload, or nothing for a failed transact.
using Answer = std::function<std::optional<Bytes>(const Request&)>;

class ScriptedPipe : public client::Pipe {
public:
    ScriptedPipe(std::uint32_t pid, Answer answer, std::shared_ptr<Transcript> transcript,
                 std::function<std::uint64_t()> now, std::shared_ptr<bool> aliveFlag)
        : pid(pid), answer(std::move(answer)), transcript(std::move(transcript)), now(std::move(now)),
          aliveFlag(std::move(aliveFlag))
    {
    }
    bool transact(const std::uint8_t* request, std::size_t requestLength, std::uint8_t* reply,
                  std::size_t replyCapacity, std::size_t& replyLength, std::uint32_t) override
    {
        Request decoded;
        // Five bytes are the 4 skipped here plus at least one to decode. A request that fails to
        // decode fails the transact and never reaches the transcript.
        if (requestLength < 5 || decodeRequest(request + 4, requestLength - 4, decoded) != Error::ok)
            return false;
        {
            // The lock covers only the logging, so an answer may itself lock the transcript.
            // Logging comes first, which means a request that then gets no answer still counts as
            // sent.
            std::lock_guard lock(transcript->mu);
            transcript->requests.push_back(decoded);
            transcript->times.push_back(now());
        }
        const auto bytes = answer(decoded);
        // No answer and an answer too large for the buffer both fail, leaving replyLength
        // untouched. An empty payload is different: it succeeds with length 0.
        if (!bytes || bytes->size() > replyCapacity)
            return false;
        std::memcpy(reply, bytes->data(), bytes->size());
        replyLength = bytes->size();
        return true;
    }
    std::uint32_t serverProcessId() override { return pid; }
    bool alive() override { return *aliveFlag; }

private:
    std::uint32_t pid;
    Answer answer;
    std::shared_ptr<Transcript> transcript;
    std::function<std::uint64_t()> now;
    std::shared_ptr<bool> aliveFlag;
};

// Default answers: hello with protocol 1, everything else a plain success.
inline std::optional<Bytes> defaultAnswer(const Request& request)
{
    if (request.op == Op::hello)
        return replyPayload(helloReply());
    return replyPayload(okReply(request.op));
}

class ScriptedPlatform : public client::Platform {
public:
    // Answered in turn; the last one repeats.
    std::deque<ServiceQuery> queries{ServiceQuery{ServiceQuery::running, 4242, 0}};
    std::uint32_t startCode = 0;
    // Reported only while pipeAvailable is false; a successful open leaves the caller's error code
    // alone.
    std::uint32_t openCode = 0;
    bool pipeAvailable = true;
    // Equal to the process id in the default query, so an unchanged platform passes the client's
    // check of who serves the pipe.
    std::uint32_t pipePid = 4242;
    Answer answer = defaultAnswer;
    std::shared_ptr<bool> pipeAlive = std::make_shared<bool>(true);
    std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();

    int queryCount = 0;
    int startCount = 0;
    int openCount = 0;
    std::uint64_t clock = 1000;

    ServiceQuery queryService() override
    {
        ++queryCount;
        // The list must hold at least one entry. The entry is copied before the pop, and the last
        // one stays, so a lone pending state is reported for as long as the client asks.
        ServiceQuery q = queries.front();
        if (queries.size() > 1)
            queries.pop_front();
        return q;
    }
    std::uint32_t startService() override
    {
        // Starting does not change the reported state; the next entry in queries has to do that.
        ++startCount;
        return startCode;
    }
    std::unique_ptr<client::Pipe> openPipe(std::uint32_t, std::uint32_t& errorCode, const client::Cancel&) override
    {
        ++openCount;
        if (!pipeAvailable) {
            errorCode = openCode;
            return nullptr;
        }
        // The lambdas read answer and clock at each call, while the transcript and the alive flag
        // are shared, so the test sees what the pipe logs and can mark it dead later.
        return std::make_unique<ScriptedPipe>(
            pipePid, [this](const Request& r) { return answer(r); }, transcript, [this] { return clock; },
            pipeAlive);
    }
    void sleepMs(std::uint32_t ms) override { clock += ms; }
    std::uint64_t nowMs() override { return clock; }
};

} // namespace sonvale::netsvc::testing
