// The companion service's decoders, its frame reader and the loopback
// proof's reader against arbitrary bytes. The first byte picks the subject.
//
// What must hold: a reply that decodes encodes back to the very same bytes
// (the form is canonical); a request that decodes encodes again and decodes
// to the same record; a TXT record that validates is written back unchanged;
// the frame reader stays inside its buffer and a bad prefix stays final; the
// proof reader matches only the bytes it was armed with.
#include "core/lan/LoopbackProof.h"
#include "plugin/net/ServiceWire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace sonvale::netsvc;
namespace proof = sonvale::net::loopproof;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool sameRequest(const Request& a, const Request& b)
{
    return a.op == b.op && a.version == b.version && a.id == b.id && a.loopbackPort == b.loopbackPort &&
           a.wifiPort == b.wifiPort && a.tunnel == b.tunnel && a.nameLength == b.nameLength &&
           std::memcmp(a.name, b.name, a.nameLength) == 0 && a.txtLength == b.txtLength &&
           std::memcmp(a.txt, b.txt, a.txtLength) == 0;
}

void requests(const std::uint8_t* data, std::size_t size)
{
    Request decoded;
    if (decodeRequest(data, size, decoded) != Error::ok)
        return;
    std::uint8_t frame[kMaxFrameBytes];
    const std::size_t length = encodeRequest(decoded, frame, sizeof frame);
    check(length >= 5);
    Request again;
    check(decodeRequest(frame + 4, length - 4, again) == Error::ok);
    check(sameRequest(decoded, again));
}

void replies(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return;
    const auto op = static_cast<Op>(data[0] % 5 + 1);
    Reply decoded;
    if (decodeReply(data + 1, size - 1, op, decoded) != Error::ok)
        return;
    std::uint8_t frame[kMaxFrameBytes];
    const std::size_t length = encodeReply(decoded, frame, sizeof frame);
    check(length == size - 1 + 4 && std::memcmp(frame + 4, data + 1, size - 1) == 0);
}

void txtRecords(const std::uint8_t* data, std::size_t size)
{
    char out[kMaxTxtBytes];
    std::uint16_t outLength = 0;
    if (validateTxtRecord(data, size, out, outLength) == Error::ok)
        check(outLength == size && std::memcmp(out, data, size) == 0);
    else
        check(outLength == 0);
}

// Reads arrive in pieces whose sizes the input's own bytes choose.
void frames(const std::uint8_t* data, std::size_t size)
{
    FrameReader reader;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t want = 1 + data[at] % 64;
        ++at;
        std::size_t n = want < size - at ? want : size - at;
        if (n > reader.spaceLeft())
            n = reader.spaceLeft();
        std::memcpy(reader.space(), data + at, n);
        reader.commit(n);
        at += n;
        check(reader.size() <= kMaxFrameBytes);
        for (;;) {
            const std::uint8_t* payload = nullptr;
            std::size_t length = 0;
            const int result = reader.next(payload, length);
            if (result == 2) {
                check(reader.spaceLeft() == 0 && reader.next(payload, length) == 2);
                return;
            }
            if (result == 0) {
                check(payload == nullptr && length == 0);
                break;
            }
            check(result == 1 && length >= 1 && length <= kMaxPayloadBytes);
            Request request;
            (void)decodeRequest(payload, length, request);
            Reply reply;
            (void)decodeReply(payload, length, static_cast<Op>(payload[0] & 0x7F), reply);
            const std::size_t before = reader.size();
            reader.consume();
            check(reader.size() == before - length - 4);
        }
        if (n == 0)
            return; // no room and no frame: cannot happen with a sound reader
    }
}

void proofs(const std::uint8_t* data, std::size_t size)
{
    // The challenge side: only "SONNET1C" with 24 bytes is answered.
    std::uint8_t secret[proof::kSecretBytes] = {7};
    std::uint8_t out[proof::kProofBytes];
    const bool answered = proof::answerChallenge(data, size, secret, 50000, out);
    check(answered == (size == proof::kChallengeBytes && std::memcmp(data, "SONNET1C", 8) == 0));

    if (size < proof::kProofBytes)
        return;
    proof::ProofReader reader;
    reader.arm(data);
    std::uint8_t received[proof::kProofBytes];
    std::size_t count = 0;
    bool overrun = false;
    for (std::size_t at = proof::kProofBytes; at < size && reader.state() == proof::ProofReader::armed;) {
        const std::size_t n = data[at++] % 48;
        const std::size_t room = proof::kProofBytes - count;
        const std::size_t copy = n < room ? n : room;
        const std::size_t have = copy < size - at ? copy : size - at;
        std::memcpy(reader.receiveArea() + count, data + at, have);
        std::memcpy(received + count, data + at, have);
        at += have;
        overrun = n == 0 || n > room || have < copy;
        if (overrun) {
            reader.fail();
            break;
        }
        reader.commit(have);
        count += have;
    }
    if (reader.state() == proof::ProofReader::matched)
        check(!overrun && count == proof::kProofBytes && std::memcmp(received, data, proof::kProofBytes) == 0);
    if (!overrun && count == proof::kProofBytes && std::memcmp(received, data, proof::kProofBytes) == 0)
        check(reader.state() == proof::ProofReader::matched);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;
    switch (data[0] % 5) {
    case 0: requests(rest, restSize); break;
    case 1: replies(rest, restSize); break;
    case 2: txtRecords(rest, restSize); break;
    case 3: frames(rest, restSize); break;
    case 4: proofs(rest, restSize); break;
    }
    return 0;
}
