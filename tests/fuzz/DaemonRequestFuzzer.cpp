// Hostile input through the daemon's message decoder and request parser:
// raw bytes for the decoder, and dictionaries built from the bytes out of the
// protocol's own keys and types so the parser's deeper checks are reached.
// A request that parses must hold what the rules promise.
#include "discoveryd/RequestProtocol.h"
#include "helper/TxtRecord.h"
#include "helper/Utf8.h"
#include "platform/IpcCodec.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using namespace sonvale;

// Besides the real keys there are near misses, such as "Codec" beside "codec" and the empty key,
// to exercise exact matching.
const char* const kKeys[] = {"op", "id", "name", "port", "txt", "codec", "hasPin", "channels", "sessionId",
    "sampleRate", "Codec", "x", ""};
const char* const kOps[] = {"hello", "register", "update", "unregister", "HELLO", ""};

ipc::Value buildValue(FuzzedDataProvider& in, int depth);

// Builds up to ten entries and stops early when the input runs out. Together with buildValue it
// recurses, and depth + 1 is what bounds that.
ipc::Dictionary buildDictionary(FuzzedDataProvider& in, int depth)
{
    ipc::Dictionary d;
    const int n = in.ConsumeIntegralInRange<int>(0, 10);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        std::string key = in.ConsumeBool() ? std::string(in.PickValueInArray(kKeys)) : in.ConsumeRandomLengthString(20);
        // A key with a zero byte inside is skipped before any value is read for it, so the
        // following bytes go to the next entry.
        if (key.find('\0') != std::string::npos)
            continue;
        d.insert(std::move(key), buildValue(in, depth + 1));
    }
    return d;
}

ipc::Value buildValue(FuzzedDataProvider& in, int depth)
{
    // With no input left the provider returns the lowest value, so case 0 is taken and gives
    // "hello".
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return ipc::Value::string(in.PickValueInArray(kOps));
    case 1: return ipc::Value::string(in.ConsumeRandomLengthString(1100));
    case 2: return ipc::Value::int64(in.ConsumeIntegral<std::int64_t>());
    // A narrow range, so that usable ports and small ids come up often; a random 64-bit number
    // would hardly ever fall between 1024 and 65535.
    case 3: return ipc::Value::int64(in.ConsumeIntegralInRange<std::int64_t>(-2, 1048578));
    case 4: return ipc::Value::uint64(in.ConsumeIntegral<std::uint64_t>());
    case 5: return ipc::Value::float64(in.ConsumeFloatingPoint<double>());
    case 6: return ipc::Value::boolean(in.ConsumeBool());
    default:
        // Values in the top dictionary have depth 1, so dictionaries nest three deep at most; at
        // depth 3 an empty string stands in.
        if (depth < 3)
            return ipc::Value::dictionary(buildDictionary(in, depth));
        return ipc::Value::string("");
    }
}

void check(const ipc::Value& body, std::uint64_t id)
{
    discoveryd::ParsedRequest request;
    std::string error;
    // A refusal must carry a text: the reply below takes an empty error to mean success, so a
    // silent refusal would be answered as accepted.
    if (!discoveryd::parseRequest(&body, request, error)) {
        if (error.empty())
            std::abort();
    } else {
        if (request.op < discoveryd::kOpHello || request.op > discoveryd::kOpUnregister)
            std::abort();
        // Hello is exempt from the id range; the other operations need an id from 1 to
        // kMaxRequestId.
        if (request.op != discoveryd::kOpHello && (request.id < 1 || request.id > discoveryd::kMaxRequestId))
            std::abort();
        // The name limit counts bytes, not characters: 1 to 63 of them, valid UTF-8. A register
        // request accepted with port 1023 aborts here.
        if (request.op == discoveryd::kOpRegister
            && (request.name.empty() || request.name.size() > 63
                || !helper::isValidUtf8(request.name.data(), request.name.size()) || request.port < 1024
                || request.port > 65535))
            std::abort();
        if (request.txt.size() > helper::kMaxTxtRecordBytes)
            std::abort();
    }
    // What the daemon answers must itself fit in one message.
    ipc::Message reply;
    reply.id = id;
    reply.isReply = true;
    reply.body = discoveryd::makeReply(error.empty(), error);
    if (!ipc::encode(reply).ok())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The low bit of the first byte picks the road. When set, the rest goes to the decoder raw,
    // and bytes it refuses simply end the run.
    if (data[0] & 1) {
        auto decoded = ipc::decode(std::span<const std::uint8_t>(data + 1, size - 1));
        if (decoded.ok())
            check(decoded->body, decoded->id);
        return 0;
    }
    FuzzedDataProvider in(data + 1, size - 1);
    // Half the time the body may be any value, so the parser also meets bodies that are not
    // dictionaries.
    const ipc::Value body = in.ConsumeBool() ? ipc::Value::dictionary(buildDictionary(in, 0)) : buildValue(in, 0);
    // Through the wire form as well, when it fits.
    ipc::Message message;
    message.id = 1;
    message.body = body;
    // A body the encoder refuses skips the round trip. One it accepts must decode to an equal
    // value, and either way the body itself is checked below.
    if (auto bytes = ipc::encode(message); bytes.ok()) {
        auto decoded = ipc::decode(*bytes);
        if (!decoded.ok() || !(decoded->body == body))
            std::abort();
    }
    check(body, 1);
    return 0;
}
