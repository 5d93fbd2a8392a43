// Response framing. Every decision is made again after each read, on what has
// arrived so far; the received total is capped, so the work stays bounded.
#include "plugin/net/HttpResponse.h"

#include <limits>

namespace sonvale::pinnedhttps {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value 0 to 15 of a digit in either letter case; -1 tells chunkSize that the number has
// ended.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The chunk-size line's leading hexadecimal number (extensions and anything
// else after it ignored; no digits reads as 0), saturating.
unsigned long long chunkSize(std::string_view line)
{
    unsigned long long size = 0;
    for (char c : line) {
        const int d = hexDigit(c);
        if (d < 0)
            break;
        // Once one of the top four bits is set, the shift would push it out and a huge size would
        // look small. In the normal case "1A;x" gives 1, then 1 * 16 + 10 = 26, and stops at the
        // semicolon.
        if (size > (std::numeric_limits<unsigned long long>::max() >> 4))
            return std::numeric_limits<unsigned long long>::max();
        size = (size << 4) | static_cast<unsigned long long>(d);
    }
    return size;
}

// The decimal number right after the first space of the status line; 0 when
// there is none or it does not fit.
std::int32_t statusOf(std::string_view head)
{
    const auto space = head.find(' ');
    if (space == std::string_view::npos)
        return 0;
    long long status = 0;
    bool any = false;
    for (std::size_t i = space + 1; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
        status = status * 10 + (head[i] - '0');
        any = true;
        // Testing after each digit keeps the long long far from overflow, however many digits the
        // peer sends.
        if (status > std::numeric_limits<std::int32_t>::max())
            return 0;
    }
    return any ? static_cast<std::int32_t>(status) : 0;
}

// A signed decimal Content-Length; nothing when negative (unknown length).
// A value too large for the type saturates, and the cap then refuses it.
std::optional<unsigned long long> contentLength(std::string_view value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        negative = value[i++] == '-';
    unsigned long long n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        // The test leaves room for one more digit of up to 9. Once n is saturated it holds for
        // each later digit too, so n stays at the maximum.
        if (n > (std::numeric_limits<unsigned long long>::max() - 9) / 10)
            n = std::numeric_limits<unsigned long long>::max();
        else
            n = n * 10 + static_cast<unsigned long long>(value[i] - '0');
    }
    // "-0" still counts as a length of 0.
    if (negative && n != 0)
        return std::nullopt;
    return n;
}

// The body length every Content-Length field (and every comma-separated
// value in one) gives; false when two disagree: such a response could be
// framed two ways (response smuggling). Empty fields count as absent.
bool agreedLength(std::string_view head, std::optional<unsigned long long>& length)
{
    bool any = false;
    for (const auto& field : headerValues(head, "Content-Length")) {
        std::string_view rest = field;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            // The rest moves on before the item is looked at, so the loop also ends when items are
            // empty, as in "42,,42".
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (item.empty())
                continue;
            const auto value = contentLength(item);
            // `any` is kept apart from `length` because a negative value leaves `length` empty
            // although a value was read: "-5, 10" disagrees. Numbers are compared, not text, so
            // "42, 042" agrees.
            if (any && value != length)
                return false;
            length = value;
            any = true;
        }
    }
    return true;
}

} // namespace

std::string headerValue(std::string_view head, std::string_view name)
{
    const auto values = headerValues(head, name, 1);
    return values.empty() ? std::string() : values.front();
}

std::vector<std::string> headerValues(std::string_view head, std::string_view name, std::size_t most)
{
    std::vector<std::string> values;
    // Matching starts after a line break, so the status line is never taken for a header.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::size_t start = at + 2;
        // Later lines have even fewer characters left, so the search can end here. The test also
        // keeps the indexing below inside `head`.
        if (head.size() - start < name.size() + 1)
            break;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = lowerAscii(head[start + i]) == lowerAscii(name[i]);
        // The colon must follow the name directly, or "Date" would also match a header called
        // "Date-Extra".
        if (!same || head[start + name.size()] != ':')
            continue;
        std::size_t from = start + name.size() + 1;
        std::size_t to = head.find("\r\n", from);
        if (to == std::string_view::npos)
            to = head.size();
        while (from < to && (head[from] == ' ' || head[from] == '\t'))
            ++from;
        while (to > from && (head[to - 1] == ' ' || head[to - 1] == '\t' || head[to - 1] == '\r'))
            --to;
        values.emplace_back(head.substr(from, to - from));
        if (values.size() >= most)
            break;
    }
    return values;
}

// `position` moves only past whole chunks. A chunk that has arrived in part is read again from its
// size line on the next call, so `raw` must begin at the same body byte each time.
bool continueChunked(std::string_view raw, ChunkedState& chunks, std::size_t max)
{
    for (;;) {
        const auto lineEnd = raw.find("\r\n", chunks.position);
        if (lineEnd == std::string_view::npos)
            return true;
        const unsigned long long size = chunkSize(raw.substr(chunks.position, lineEnd - chunks.position));
        if (size == 0) {
            chunks.done = true;
            return true;
        }
        // The announced size is judged before its data arrives: with a maximum of 10 and 6 bytes
        // decoded, a chunk of 5 fails at once. Testing `size` alone first keeps a huge one out of
        // the addition, where it could wrap.
        if (size > max || chunks.out.size() + size > max)
            return false;
        const std::size_t dataStart = lineEnd + 2;
        // The chunk counts as arrived only with the two bytes that close it. For "5\r\nhello\r\n"
        // the data starts at 3, 7 more bytes are needed, and the next size line is at 10.
        if (raw.size() - dataStart < size + 2)
            return true;
        chunks.out.append(raw.substr(dataStart, static_cast<std::size_t>(size)));
        chunks.position = dataStart + static_cast<std::size_t>(size) + 2;
    }
}

bool decodeChunked(std::string_view raw, std::string& out, std::size_t max, bool& done)
{
    ChunkedState chunks;
    const bool ok = continueChunked(raw, chunks, max);
    // `out` receives the chunks decoded so far even when the result is false or `done` is not set.
    out = std::move(chunks.out);
    done = chunks.done;
    return ok;
}

// The receive limit is the body cap plus the head allowance, held at the type's maximum where the
// sum would wrap. A cap of 1000 allows 17384 bytes in all.
ResponseReader::ResponseReader(std::size_t maxBodyBytes)
    : maxBody(maxBodyBytes)
    , maxReceived(maxBodyBytes > std::numeric_limits<std::size_t>::max() - kHeadAllowanceBytes
                      ? std::numeric_limits<std::size_t>::max()
                      : maxBodyBytes + kHeadAllowanceBytes)
{
}

ResponseReader::Progress ResponseReader::received(std::string_view bytes)
{
    // After `complete` or `failed` the reader is spent: further calls report failure, even after a
    // success, so the caller must stop there.
    if (ended)
        return Progress::failed;
    // `buffer` never exceeds `maxReceived`, so this subtraction cannot go below zero, whereas
    // adding the two sizes could wrap.
    if (bytes.size() > maxReceived - buffer.size()) {
        ended = true;
        return Progress::failed;
    }
    buffer.append(bytes);
    return evaluate();
}

ResponseReader::Progress ResponseReader::peerClosed()
{
    if (ended)
        return Progress::failed;
    // Closing is a valid end only for a body with neither chunks nor a length. `length` is tested
    // for presence here, not for being non-zero.
    if (!bodyStart || chunked || length) {
        ended = true;
        return Progress::failed; // the head, the last chunk or the announced length never came
    }
    return finish(buffer.substr(*bodyStart));
}

// Called after each read with all bytes in `buffer`. The head is parsed once, guarded by
// `bodyStart`; the body part below runs again on each call.
ResponseReader::Progress ResponseReader::evaluate()
{
    if (!bodyStart) {
        const auto blank = buffer.find("\r\n\r\n");
        if (blank == std::string::npos)
            return Progress::more;
        // The slice keeps the line break that ends the last header but not the blank line.
        const std::string_view head = std::string_view(buffer).substr(0, blank + 2);
        reply.status = statusOf(head);
        // An unreadable status fails the call like any other fault: status 0,
        // nothing else returned.
        if (!head.starts_with("HTTP/") || head.size() < 12 || reply.status == 0) {
            ended = true;
            return Progress::failed;
        }
        reply.date = headerValue(head, "Date");
        reply.retryAfter = headerValue(head, "Retry-After");
        // Chunked framing takes precedence: Content-Length is then not read at all, and `length`
        // stays empty.
        chunked = headerValue(head, "Transfer-Encoding").find("chunked") != std::string::npos;
        if (!chunked) {
            if (!agreedLength(head, length)) {
                ended = true;
                return Progress::failed;
            }
            if (length && *length > maxBody) {
                ended = true;
                return Progress::failed;
            }
        }
        bodyStart = blank + 4;
    }
    // The view is made anew on each call because appending to `buffer` may move its storage; only
    // offsets are kept between reads.
    const std::string_view raw = std::string_view(buffer).substr(*bodyStart);
    if (chunked) {
        if (!continueChunked(raw, chunks, maxBody)) {
            ended = true;
            return Progress::failed;
        }
        return chunks.done ? finish(std::move(chunks.out)) : Progress::more;
    }
    if (length) {
        if (raw.size() < *length)
            return Progress::more;
        // Bytes beyond the announced length are dropped. A length of 0 completes as soon as the
        // head is in.
        return finish(std::string(raw.substr(0, static_cast<std::size_t>(*length))));
    }
    return Progress::more; // read until the peer closes
}

ResponseReader::Progress ResponseReader::finish(std::string body)
{
    ended = true;
    // This matters for a body read until close: a short head leaves part of the allowance to the
    // body, which can then exceed its cap without reaching the receive limit.
    if (body.size() > maxBody)
        return Progress::failed;
    reply.body = std::move(body);
    return Progress::complete;
}

} // namespace sonvale::pinnedhttps
