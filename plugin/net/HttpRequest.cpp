/*
 * Builds the text of an HTTPS request and of a proxy's CONNECT request, and judges the proxy's
 * answer, working only on its arguments. parseUrl splits the address into host, port and path;
 * requestText writes that split out again, with authority putting back the brackets that parsing
 * took from an IPv6 host. An unfit extra header is left out of the request, while unfit
 * credentials yield no CONNECT text at all. readProxyAnswer expects everything received so far on
 * each call, not just the newest bytes.
 */
#include "plugin/net/HttpRequest.h"

#include "core/lan/LoopbackProof.h"

#include <openssl/evp.h>

#include <vector>

namespace sonvale::pinnedhttps {

namespace {

bool holdsAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// A NUL would cut the host short for resolution and the certificate check
// while the Host line still carries all of it.
constexpr std::string_view kUrlForbidden{" \t\r\n\0", 5};

std::string base64(std::string_view bytes)
{
    // Each started group of three bytes becomes four characters, and EVP_EncodeBlock adds a NUL: 5
    // bytes need 4 * 2 + 1 = 9.
    std::vector<unsigned char> encoded(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    std::string out(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
    // The encoding is reversible, so this buffer is as secret as its input; the returned copy is
    // left for the caller to wipe.
    net::loopproof::secureZero(encoded.data(), encoded.size());
    return out;
}

} // namespace

std::optional<Url> parseUrl(std::string_view url)
{
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme))
        return std::nullopt;
    url.remove_prefix(kScheme.size());
    const auto slash = url.find('/');
    const std::string_view auth = url.substr(0, slash);
    Url out;
    out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    // The bracketed form is split at "]" because the address has colons of its own: "[::1]:8443"
    // gives host "::1" and port "8443".
    if (auth.starts_with('[')) {
        const auto close = auth.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = auth.substr(1, close - 1);
        const std::string_view rest = auth.substr(close + 1);
        if (rest.empty())
            out.port = "443";
        else if (rest.front() == ':')
            out.port = rest.substr(1);
        else
            return std::nullopt;
    } else {
        const auto colon = auth.rfind(':');
        out.host = auth.substr(0, colon);
        out.port = colon == std::string_view::npos ? "443" : std::string(auth.substr(colon + 1));
    }
    if (out.host.empty() || out.port.empty() || holdsAny(out.host, kUrlForbidden) || holdsAny(out.path, kUrlForbidden))
        return std::nullopt;
    return out;
}

std::string authority(const std::string& host, const std::string& port)
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + port;
    return host + ":" + port;
}

std::string requestText(bool isPost, const Url& url, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body)
{
    std::string text = isPost ? "POST " : "GET ";
    text += url.path;
    text += " HTTP/1.1\r\nHost: ";
    if (url.port == "443")
        text += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    else
        text += authority(url.host, url.port);
    text += "\r\nAccept: application/json";
    for (const auto& [name, value] : headers) {
        // A CR or LF would let one entry start further header lines. The entry is skipped without
        // notice and the request still goes out.
        if (name.empty() || holdsAny(name, "\r\n :") || holdsAny(value, "\r\n"))
            continue;
        text += "\r\n";
        text += name;
        text += ": ";
        text += value;
    }
    // An empty POST body still gets "Content-Length: 0", while for a GET the body argument is
    // ignored.
    if (isPost) {
        text += "\r\nContent-Type: application/json\r\nContent-Length: ";
        text += std::to_string(body.size());
    }
    text += "\r\nConnection: close\r\n\r\n";
    if (isPost)
        text += body;
    return text;
}

std::optional<std::string> connectRequest(const std::string& host, const std::string& port,
                                          const std::string& credentials)
{
    if (holdsAny(credentials, "\r\n"))
        return std::nullopt;
    const std::string target = authority(host, port);
    std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!credentials.empty()) {
        std::string encoded = base64(credentials);
        // Room for the whole request now: a later growth would free a copy
        // of the header unwiped.
        text.reserve(text.size() + encoded.size() + 128);
        // The fixed text from here to the end is 82 characters, within the 128 reserved; longer
        // lines need a larger reserve.
        text += "Proxy-Authorization: Basic ";
        text += encoded;
        text += "\r\n";
        net::loopproof::secureZero(encoded);
    }
    text += "Proxy-Connection: keep-alive\r\nUser-Agent: Sonvale\r\n\r\n";
    return text;
}

ProxyAnswer readProxyAnswer(std::string_view received)
{
    const auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return received.size() > kMaxProxyAnswerBytes ? ProxyAnswer::refused : ProxyAnswer::incomplete;
    // 12 is the length of "HTTP/1.1 200", the shortest head with a full status in that form.
    if (!received.starts_with("HTTP/") || received.size() < 12)
        return ProxyAnswer::refused;
    const auto space = received.find(' ');
    if (space == std::string_view::npos || space > end)
        return ProxyAnswer::refused;
    int status = 0;
    std::size_t i = space + 1;
    for (; i < received.size() && i < space + 4 && received[i] >= '0' && received[i] <= '9'; ++i)
        status = status * 10 + (received[i] - '0');
    // The loop stops after three digits, so the next character must be checked as well: "200 OK"
    // passes, "2000" is refused.
    const bool threeDigits = i == space + 4 && (i == received.size() || received[i] < '0' || received[i] > '9');
    return threeDigits && status >= 200 && status <= 299 ? ProxyAnswer::accepted : ProxyAnswer::refused;
}

} // namespace sonvale::pinnedhttps
