// Untrusted bytes into what the plug-in reads from the network: relay text
// messages, the HTTPS response reader (fed in pieces, then closed), chunked
// bodies, the proxy's CONNECT answer, and proxy settings from the environment.
// The first byte picks the reader; the rest is the input. Invariants that must
// hold for any input abort the run when broken.
#include "plugin/net/HttpRequest.h"
#include "plugin/net/HttpResponse.h"
#include "plugin/net/SystemProxy.h"
#include "plugin/relay/RelayHealth.h"
#include "plugin/relay/RelayMessages.h"
#include "plugin/relay/SessionToken.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace sonvale;

// Tests the condition in every build type, where assert would vanish under NDEBUG; the abort is
// what the fuzzer records as a crash.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

void relayText(std::string_view text)
{
    const auto read = relaymsg::read(text);
    if (read.outcome == relaymsg::Read::Outcome::message) {
        if (const auto* unknown = std::get_if<relaymsg::Unknown>(&read.message))
            check(relaymsg::forLog(unknown->type).size() <= relaymsg::kLogTextBytes * 4 + 3);
        if (const auto* r = std::get_if<listenerrefused::Refusal>(&read.message))
            check(r->count >= 1 && r->count <= 1000000 && r->total >= r->count && r->total <= 100000000);
        if (const auto* s = std::get_if<relaymsg::ServerRestarting>(&read.message))
            check(s->retryAfterMs >= 0 && s->retryAfterMs <= 30000);
        // The report is optional, so its fields are checked only when one was read.
        if (const auto* lan = std::get_if<relaymsg::LanUnreachable>(&read.message); lan && lan->report)
            check(lan->report->code.size() == 6 && lan->report->pathHint.size() <= 24);
        if (const auto* created = std::get_if<relaymsg::SessionCreated>(&read.message); created && created->sessionToken)
            (void)relaysession::adoptsToken(*created->sessionToken, "0123456789abcdef0123456789abcdef");
    }
    // Whatever the relay sent, the health record's error text stays dumpable.
    relayhealth::Health health;
    health.noteError(std::string(text));
    const std::string kept = health.snapshot().lastError;
    // The text passed in has no length limit here, so this holds only if the record shortens what
    // it stores.
    check(kept.size() <= relayhealth::kMaxErrorBytes);
    (void)relayhealth::connectFailReason(kept);
    check(relayhealth::unreachableDetail(kept).size() <= 80);
}

void response(std::string_view input)
{
    if (input.size() < 2)
        return;
    // The cast matters where char is signed: byte 0xFF would otherwise be -1 and give a step of 0,
    // so the loop below would never advance. With it the step is 1 to 64; byte 0x41 (65) gives 2.
    const std::size_t step = 1 + static_cast<unsigned char>(input[0]) % 64;
    // Ranges from 0 to 4080, so a limit that admits no body at all is tried too.
    const std::size_t maxBody = static_cast<unsigned char>(input[1]) * 16;
    input.remove_prefix(2);
    pinnedhttps::ResponseReader reader(maxBody);
    auto progress = pinnedhttps::ResponseReader::Progress::more;
    for (std::size_t at = 0; at < input.size() && progress == pinnedhttps::ResponseReader::Progress::more; at += step)
        progress = reader.received(input.substr(at, step));
    // Closing is reported only to a reader still waiting, since a finished or failed one has
    // already given its result.
    if (progress == pinnedhttps::ResponseReader::Progress::more)
        progress = reader.peerClosed();
    if (progress == pinnedhttps::ResponseReader::Progress::complete) {
        const auto reply = reader.take();
        check(reply.body.size() <= maxBody && reply.status > 0);
    }
}

void chunked(std::string_view raw)
{
    std::string whole;
    bool done = false;
    const bool ok = pinnedhttps::decodeChunked(raw, whole, 4096, done);
    check(!ok || whole.size() <= 4096);
    // Decoding as the bytes arrive gives what decoding all of them gives.
    pinnedhttps::ChunkedState state;
    bool stepOk = true;
    // Each pass hands over the whole prefix again, not just the 13 new bytes, so the state has to
    // remember how far it got. For 30 bytes the prefixes are 0, 13 and 26 long; the call after the
    // loop supplies the full text.
    for (std::size_t end = 0; end <= raw.size() && stepOk && !state.done; end += 13)
        stepOk = pinnedhttps::continueChunked(raw.substr(0, std::min(end, raw.size())), state, 4096);
    if (stepOk && !state.done)
        stepOk = pinnedhttps::continueChunked(raw, state, 4096);
    check(stepOk == ok);
    // After a failure the two outputs may differ, so they are compared only on success. Success
    // with done unset also counts, and both ways must then agree on it.
    if (ok)
        check(state.done == done && state.out == whole);
}

void proxyTexts(std::string_view text)
{
    (void)pinnedhttps::readProxyAnswer(text);
    (void)pinnedhttps::headerValue(text, "Date");
    // Calling front() on an empty string is undefined, so this relies on a parsed URL having a
    // non-empty path.
    if (const auto url = pinnedhttps::parseUrl(text))
        check(!url->host.empty() && !url->port.empty() && url->path.front() == '/');
    if (const auto proxy = sysproxy::parseHostPort(text, 80))
        check(!proxy->host.empty() && proxy->port != 0);
    const std::string host = sysproxy::hostOfUrl(text);
    (void)sysproxy::bypassed(host, sysproxy::splitBypass(text));
    (void)sysproxy::parseWindowsList(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    // Guards both the read of data[0] and size - 1, which would wrap around at zero.
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    // The remainder keeps every first byte useful: 5 picks response, which then takes two more
    // bytes as its own settings.
    switch (data[0] % 4) {
    case 0:
        relayText(input);
        break;
    case 1:
        response(input);
        break;
    case 2:
        chunked(input);
        break;
    default:
        proxyTexts(input);
        break;
    }
    return 0;
}
