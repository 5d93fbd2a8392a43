// The companion service client's reply handling against arbitrary replies:
// a scripted pipe answers every request with the fuzzer's bytes. The first
// byte picks the call; the rest is the reply payload.
//
// What must hold: nothing crashes or reads outside its buffers; a reply that
// is not accepted leaves the pipe closed (undecodable) or open (a refusal,
// except of the greeting);
// a registration is only accepted with a non-zero secret and ports that fit
// its kind; the client never reads a pipe it closed.
#include "plugin/net/ServiceClient.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace sonvale::netsvc;
using namespace sonvale::netsvc::client;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    bool hello = true; // the hello is answered properly, then the input
    bool closed = false;
};

class FuzzPipe : public Pipe {
public:
    explicit FuzzPipe(Input* input) : input(input) {}
    ~FuzzPipe() override { input->closed = true; }
    bool transact(const std::uint8_t* request, std::size_t, std::uint8_t* reply, std::size_t capacity,
                  std::size_t& length, std::uint32_t) override
    {
        check(!input->closed);
        if (input->hello) {
            input->hello = false;
            Reply r;
            r.op = Op::hello;
            r.ok = true;
            r.protocolVersion = 1;
            std::uint8_t frame[kMaxFrameBytes];
            const std::size_t n = encodeReply(r, frame, sizeof frame);
            std::memcpy(reply, frame + 4, n - 4);
            length = n - 4;
            return request[4] == static_cast<std::uint8_t>(Op::hello);
        }
        if (input->size > capacity)
            return false;
        std::memcpy(reply, input->data, input->size);
        length = input->size;
        return true;
    }
    std::uint32_t serverProcessId() override { return 7; }
    bool alive() override { return true; }

private:
    Input* input;
};

class FuzzPlatform : public Platform {
public:
    explicit FuzzPlatform(Input* input) : input(input) {}
    ServiceQuery queryService() override { return {ServiceQuery::running, 7, 0}; }
    std::uint32_t startService() override { return 0; }
    std::unique_ptr<Pipe> openPipe(std::uint32_t, std::uint32_t&, const Cancel&) override
    {
        input->closed = false;
        return std::make_unique<FuzzPipe>(input);
    }
    void sleepMs(std::uint32_t) override {}
    std::uint64_t nowMs() override { return 0; }

private:
    Input* input;
};

bool allZero(const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Input input{data + 1, size - 1};
    FuzzPlatform platform(&input);
    Client client(&platform, {});
    if (client.connect({}) != Outcome::ok)
        return 0;
    const std::string name = "Mix";
    const TxtEntries txt{{"codec", "opus"}};
    Outcome outcome = Outcome::ok;
    switch (data[0] % 6) {
    case 0:
    case 1: {
        const bool tunnelOnly = data[0] % 6 == 1;
        const bool wantTunnel = tunnelOnly || (data[0] & 0x80) != 0;
        RegisterResult result;
        outcome = client.registerStream(1, &name, tunnelOnly ? 0 : 30000, tunnelOnly ? TxtEntries{} : txt, 0, result,
                                        wantTunnel);
        if (outcome == Outcome::ok) {
            check(!allZero(result.secret, sizeof result.secret));
            check(tunnelOnly ? result.wifiPort == 0 && result.tunnelPort != 0 : result.wifiPort >= 1024);
            check(wantTunnel || result.tunnelPort == 0);
            check((result.tunnelPort != 0) == !allZero(result.tunnelValue, sizeof result.tunnelValue));
        } else {
            check(allZero(result.secret, sizeof result.secret));
        }
        break;
    }
    case 2: {
        std::uint8_t mdns = 0;
        outcome = client.updateStream(1, txt, mdns);
        check(outcome != Outcome::ok || mdns <= 1);
        break;
    }
    case 3: outcome = client.unregisterStream(1); break;
    case 4: {
        Reply reply;
        outcome = client.status(reply, (data[0] & 0x80) != 0);
        break;
    }
    case 5: outcome = client.connect({}); break;
    }
    if (outcome == Outcome::replyRefused || outcome == Outcome::pipeIo)
        check(!client.pipeOpen());
    if (outcome == Outcome::ok)
        check(client.pipeOpen());
    // A refused call keeps the session; a refused greeting never had one.
    if (outcome == Outcome::requestRefused)
        check(client.pipeOpen() == (data[0] % 6 != 5));
    // A closed pipe is never read again.
    if (!client.pipeOpen())
        check(client.unregisterStream(1) == Outcome::pipeIo);
    return 0;
}
