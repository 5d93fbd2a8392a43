// The HTTPS client's text rules without a network: URLs, the request and the
// CONNECT request, the proxy's answer, header values, chunked bodies and the
// framing of a response as its bytes arrive in pieces.
#include "plugin/net/HttpRequest.h"
#include "plugin/net/HttpResponse.h"

#include <gtest/gtest.h>

using namespace sonvale::pinnedhttps;
using Progress = ResponseReader::Progress;

TEST(HttpWire, ParseUrlTable)
{
    struct Case {
        std::string url;
        bool ok;
        std::string host, port, path;
    };
    const std::vector<Case> cases = {
        {"https://relay.example.com", true, "relay.example.com", "443", "/"},
        {"https://relay.example.com/", true, "relay.example.com", "443", "/"},
        {"https://relay.example.com:8443/v1/x?y=1", true, "relay.example.com", "8443", "/v1/x?y=1"},
        {"https://127.0.0.1:1/a:b", true, "127.0.0.1", "1", "/a:b"},
        {"https://[::1]:8443/p", true, "::1", "8443", "/p"},
        {"https://[fd00::2]", true, "fd00::2", "443", "/"},
        {"https://[fd00::2]x/", false, "", "", ""},
        {"https://[fd00::2/", false, "", "", ""},
        {"http://relay.example.com/", false, "", "", ""},
        {"HTTPS://relay.example.com/", false, "", "", ""},
        {"wss://relay.example.com/", false, "", "", ""},
        {"https://", false, "", "", ""},
        {"https://:443/", false, "", "", ""},
        {"https://relay.example.com:/", false, "", "", ""},
        {"https://relay example.com/", false, "", "", ""},
        {"https://relay.example.com/a b", false, "", "", ""},
        {"https://relay.example.com/a\tb", false, "", "", ""},
        {"https://relay.example.com/a\r\nX-Injected: 1", false, "", "", ""},
        {std::string("https://relay.example.com\0.evil/", 33), false, "", "", ""},
    };
    for (const auto& c : cases) {
        const auto url = parseUrl(c.url);
        ASSERT_EQ(url.has_value(), c.ok) << c.url;
        if (url) {
            EXPECT_EQ(url->host, c.host) << c.url;
            EXPECT_EQ(url->port, c.port) << c.url;
            EXPECT_EQ(url->path, c.path) << c.url;
        }
    }
}

TEST(HttpWire, RequestTextHostLineAndHeaderFiltering)
{
    struct Case {
        std::string url;
        std::string hostLine;
    };
    const std::vector<Case> cases = {
        {"https://relay.example.com", "Host: relay.example.com\r\n"},
        {"https://relay.example.com:443/", "Host: relay.example.com\r\n"},
        {"https://relay.example.com:8443/", "Host: relay.example.com:8443\r\n"},
        {"https://[::1]:8443/", "Host: [::1]:8443\r\n"},
        {"https://[::1]/", "Host: [::1]\r\n"},
    };
    for (const auto& c : cases) {
        const std::string text = requestText(false, *parseUrl(c.url), {}, "");
        EXPECT_EQ(text, "GET " + parseUrl(c.url)->path + " HTTP/1.1\r\n" + c.hostLine +
                            "Accept: application/json\r\nConnection: close\r\n\r\n")
            << c.url;
    }

    const std::vector<std::pair<std::string, std::string>> headers = {
        {"X-First", "1"},        {"Bad Name", "x"},   {"Bad:Name", "x"}, {"", "x"},
        {"X-Value", "a\nb"},     {"X-Value", "a\rb"}, {"X-Ne\nw", "x"},  {"Authorization", "Bearer t0k"},
        {"X-Empty", ""},
    };
    EXPECT_EQ(requestText(true, *parseUrl("https://api.example/v1/e"), headers, "{\"a\":\"\xc3\xa9\"}"),
              "POST /v1/e HTTP/1.1\r\nHost: api.example\r\nAccept: application/json\r\nX-First: 1\r\n"
              "Authorization: Bearer t0k\r\nX-Empty: \r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
              "Connection: close\r\n\r\n{\"a\":\"\xc3\xa9\"}");
}

TEST(HttpWire, ConnectRequestTable)
{
    struct Case {
        std::string host, port, credentials;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"relay.example.com", "443", "",
         "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"
         "Proxy-Connection: keep-alive\r\nUser-Agent: Sonvale\r\n\r\n"},
        {"relay.example.com", "443", "sonvale:secret",
         "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"
         "Proxy-Authorization: Basic c29udmFsZTpzZWNyZXQ=\r\n"
         "Proxy-Connection: keep-alive\r\nUser-Agent: Sonvale\r\n\r\n"},
        {"fd00::2", "8443", ":",
         "CONNECT [fd00::2]:8443 HTTP/1.1\r\nHost: [fd00::2]:8443\r\nProxy-Authorization: Basic Og==\r\n"
         "Proxy-Connection: keep-alive\r\nUser-Agent: Sonvale\r\n\r\n"},
        {"relay.example.com", "443", "user:pw\r\nX-Injected: 1", std::nullopt},
        {"relay.example.com", "443", "user\n:pw", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connectRequest(c.host, c.port, c.credentials), c.expected) << c.credentials;
}

TEST(HttpWire, ProxyAnswerTable)
{
    struct Case {
        std::string received;
        ProxyAnswer expected;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", ProxyAnswer::accepted},
        {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\nTLS bytes", ProxyAnswer::accepted},
        {"HTTP/1.1 299 Fine\r\n\r\n", ProxyAnswer::accepted},
        {"HTTP/1.1 200\r\n\r\n", ProxyAnswer::accepted},
        {"HTTP/1.1 200 Connection established\r\n", ProxyAnswer::incomplete},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", ProxyAnswer::refused},
        {"HTTP/1.1 302 Found\r\n\r\n", ProxyAnswer::refused},
        {"HTTP/1.1 2000 Odd\r\n\r\n", ProxyAnswer::refused},
        {"HTTP/1.1 20\r\n\r\n", ProxyAnswer::refused},
        {"SSH-2.0-OpenSSH\r\n\r\n", ProxyAnswer::refused},
        {"HTTP/1\r\n\r\n", ProxyAnswer::refused},
        {std::string(8192, 'x'), ProxyAnswer::incomplete},
        {std::string(8193, 'x'), ProxyAnswer::refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readProxyAnswer(c.received), c.expected) << c.received.substr(0, 40);
}

TEST(HttpWire, HeaderValueTable)
{
    const std::string head = "HTTP/1.1 200 OK\r\ndate: \t Tue, 15 Dec 2026 10:00:00 GMT \t\r\n"
                             "X-Date: wrong\r\nRetry-After:120\r\nEmpty:   \r\nretry-after: second\r\n";
    EXPECT_EQ(headerValue(head, "Date"), "Tue, 15 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(headerValue(head, "Retry-After"), "120");
    EXPECT_EQ(headerValue(head, "Empty"), "");
    EXPECT_EQ(headerValue(head, "Content-Length"), "");
    EXPECT_EQ(headerValue("HTTP/1.1 200 OK\r\nDate: last", "Date"), "last");
    EXPECT_EQ(headerValue("Date: first line is the status\r\n", "Date"), "");
}

TEST(HttpWire, DecodeChunkedTable)
{
    struct Case {
        const char* name;
        std::string raw;
        std::size_t max;
        bool ok;
        bool done;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"one chunk, last-chunk line, no final blank line", "5\r\nhello\r\n0\r\n", 100, true, true, "hello"},
        {"two chunks with extension", "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", 100, true, true,
         "abc0123456789"},
        {"upper- and lower-case hex", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n", 100, true, true,
         "01234567890123456789a"},
        {"incomplete size line", "5", 100, true, false, ""},
        {"incomplete data", "5\r\nhel", 100, true, false, ""},
        {"data without its CRLF yet", "5\r\nhello", 100, true, false, ""},
        {"data with half its CRLF", "5\r\nhello\r", 100, true, false, ""},
        {"bytes after the data are not checked", "5\r\nhelloXY3\r\nabc\r\n0\r\n", 100, true, true, "helloabc"},
        {"line without digits reads as 0", "zz\r\nwhatever", 100, true, true, ""},
        {"chunk above the cap", "65\r\n", 100, false, false, ""},
        {"total above the cap", "32\r\n" + std::string(50, 'a') + "\r\n33\r\n", 100, false, false, ""},
        {"total exactly at the cap", "32\r\n" + std::string(50, 'a') + "\r\n32\r\n" + std::string(50, 'b') +
                                         "\r\n0\r\n",
         100, true, true, std::string(50, 'a') + std::string(50, 'b')},
        {"size that overflows", "fffffffffffffffffffffffff\r\n", 100, false, false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        bool done = true;
        EXPECT_EQ(decodeChunked(c.raw, out, c.max, done), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(done, c.done) << c.name;
            EXPECT_EQ(out, c.out) << c.name;
        }
    }
}

namespace {

struct Fed {
    Progress progress;
    Reply reply;
};

// Feeds the response in pieces of `step` bytes; optionally closes after.
Fed feed(const std::string& response, std::size_t maxBody, std::size_t step, bool close)
{
    ResponseReader reader(maxBody);
    Progress p = Progress::more;
    for (std::size_t at = 0; at < response.size() && p == Progress::more; at += step)
        p = reader.received(std::string_view(response).substr(at, step));
    if (p == Progress::more && close)
        p = reader.peerClosed();
    Fed fed{p, {}};
    if (p == Progress::complete)
        fed.reply = reader.take();
    return fed;
}

} // namespace

TEST(HttpWire, ResponseFramingTable)
{
    struct Case {
        const char* name;
        std::string response;
        std::size_t maxBody;
        bool close;
        Progress expected;
        int status;
        std::string body;
    };
    const std::string big(2000, 'b');
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, false, Progress::complete, 200, "hello"},
        {"length shorter than the data", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789AB", 100, false,
         Progress::complete, 200, "0123456789"},
        {"length longer than the data, then close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", 100, true,
         Progress::failed, 0, ""},
        {"length longer than the data, still open", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", 100, false,
         Progress::more, 0, ""},
        {"length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", 100, false, Progress::failed, 0,
         ""},
        {"length at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 100, false,
         Progress::complete, 200, std::string(100, 'x')},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 100, false,
         Progress::failed, 0, ""},
        {"negative length reads to close", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", 100, true,
         Progress::complete, 200, "abc"},
        {"empty length reads to close", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc", 100, true,
         Progress::complete, 200, "abc"},
        {"zero length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 100, false, Progress::complete, 204,
         ""},
        // Two lengths could frame the body two ways (response smuggling).
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\nhello", 100, false,
         Progress::failed, 0, ""},
        {"conflicting lengths in one line", "HTTP/1.1 200 OK\r\nContent-Length: 3, 5\r\n\r\nhello", 100, false,
         Progress::failed, 0, ""},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 05, 5\r\n\r\nhello",
         100, false, Progress::complete, 200, "hello"},
        {"no framing reads to close", "HTTP/1.1 404 Not Found\r\n\r\nno such code", 100, true, Progress::complete,
         404, "no such code"},
        {"no framing above the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'x'), 100, true, Progress::failed,
         0, ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", 100, false,
         Progress::complete, 200, "hello"},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n", 100,
         false, Progress::complete, 200, "hello"},
        {"chunked is case-sensitive", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n", 100,
         true, Progress::complete, 200, "5\r\nhello\r\n0\r\n"},
        {"chunked without last chunk, then close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 100, true, Progress::failed, 0, ""},
        {"chunk above the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n", 100, false,
         Progress::failed, 0, ""},
        {"close before the head", "HTTP/1.1 200 OK\r\nContent-Le", 100, true, Progress::failed, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 100, false, Progress::failed, 0, ""},
        {"head too short", "HTTP/1 2\r\n\r\n", 100, false, Progress::failed, 0, ""},
        {"unreadable status", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nhi", 100, false, Progress::failed, 0, ""},
        {"status too large", "HTTP/1.1 99999999999 OK\r\nContent-Length: 2\r\n\r\nhi", 100, false, Progress::failed,
         0, ""},
        {"head above the allowance", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(16384 + 100, 'p'), 100, false,
         Progress::failed, 0, ""},
        {"received total within cap plus allowance",
         "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(15000, 'p') + "\r\nContent-Length: 2000\r\n\r\n" + big, 2000,
         false, Progress::complete, 200, big},
    };
    for (const auto& c : cases) {
        for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            const Fed fed = feed(c.response, c.maxBody, step, c.close);
            EXPECT_EQ(fed.progress, c.expected) << c.name << " (pieces of " << step << ")";
            if (c.expected == Progress::complete) {
                EXPECT_EQ(fed.reply.status, c.status) << c.name;
                EXPECT_EQ(fed.reply.body, c.body) << c.name;
            }
        }
    }
}

TEST(HttpWire, ResponseDateAndRetryAfter)
{
    const Fed fed = feed("HTTP/1.1 503 Busy\r\ndate:   Tue, 15 Dec 2026 10:00:00 GMT  \r\nRetry-After: 30\r\n"
                         "Content-Length: 0\r\n\r\n",
                         100, 3, false);
    ASSERT_EQ(fed.progress, Progress::complete);
    EXPECT_EQ(fed.reply.status, 503);
    EXPECT_EQ(fed.reply.date, "Tue, 15 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(fed.reply.retryAfter, "30");
    EXPECT_EQ(feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 100, 3, false).reply.retryAfter, "");
}
