#pragma once
// Reading one HTTP/1.1 response from bytes as they arrive: head, status,
// Date and Retry-After, then a chunked, length-framed or read-to-close body,
// all under the body cap. Pure; the HTTPS client feeds it what TLS delivers.
// Thread: one reader per call.
#include "plugin/net/PinnedHttps.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::pinnedhttps {

// Received bytes (head and raw body) may exceed the body cap by this much.
inline constexpr std::size_t kHeadAllowanceBytes = 16384;

// The value of the first header named `name` (any letter case), with
// leading blanks and trailing blanks and CRs removed; "" when absent.
std::string headerValue(std::string_view head, std::string_view name);
// Every header named `name`, in order, each as headerValue gives it; at most `most`.
std::vector<std::string> headerValues(std::string_view head, std::string_view name,
                                      std::size_t most = std::numeric_limits<std::size_t>::max());

// Decodes a chunked body from the start of `raw` into `out` (cleared first).
// Returns false when a chunk or the total would exceed `max`; true otherwise,
// with `done` set once the last chunk's size line has arrived (trailers are
// not awaited).
bool decodeChunked(std::string_view raw, std::string& out, std::size_t max, bool& done);

// decodeChunked carried on from where the previous call on the same raw body
// (which has only grown since) stopped: the same result without decoding the
// start again.
struct ChunkedState {
    std::size_t position = 0; // next chunk-size line in the raw body
    std::string out;
    bool done = false;
};
bool continueChunked(std::string_view raw, ChunkedState& state, std::size_t max);

class ResponseReader {
public:
    enum class Progress { more, complete, failed };

    explicit ResponseReader(std::size_t maxBodyBytes);

    // Bytes from the peer, in order.
    Progress received(std::string_view bytes);
    // The peer ended the data (TLS close, with or without close_notify).
    Progress peerClosed();
    // The reply once `complete` was returned.
    Reply take() { return std::move(reply); }

private:
    Progress evaluate();
    Progress finish(std::string body);

    std::size_t maxBody;
    std::size_t maxReceived;
    std::string buffer;
    std::optional<std::size_t> bodyStart; // set once the head is read
    bool chunked = false;
    std::optional<unsigned long long> length;
    ChunkedState chunks;
    Reply reply;
    bool ended = false;
};

} // namespace sonvale::pinnedhttps
