#pragma once
// The text the HTTPS client sends: URL parsing, the request, the CONNECT
// request to a proxy and the check of the proxy's answer. Pure functions.
// Thread: any.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvale::pinnedhttps {

struct Url {
    std::string host; // without brackets for an IPv6 literal
    std::string port; // text; "443" when the URL names none
    std::string path; // "/" when the URL has none
};

// Only "https://" (case-sensitive). The authority runs to the first "/" and
// splits at its last ":"; "[v6]:port" is accepted and loses its brackets.
// Host and port must be non-empty; host and path must hold no space, tab, CR,
// LF or NUL.
std::optional<Url> parseUrl(std::string_view url);

// "host:port", the host in brackets when it holds ":".
std::string authority(const std::string& host, const std::string& port);

// The whole request: request line, Host, Accept, the acceptable extra
// headers in order, the JSON body headers for a POST, "Connection: close",
// then the body for a POST.
std::string requestText(bool isPost, const Url& url, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body);

// The CONNECT request for the target, with a Basic Proxy-Authorization line
// when `credentials` is non-empty; none when the credentials hold CR or LF.
// The caller wipes the text after sending it.
std::optional<std::string> connectRequest(const std::string& host, const std::string& port,
                                          const std::string& credentials);

enum class ProxyAnswer { incomplete, accepted, refused };

inline constexpr std::size_t kMaxProxyAnswerBytes = 8192;

// The proxy's answer so far: incomplete until "\r\n\r\n"; refused beyond
// 8192 bytes without it, or when the head is not "HTTP/..." with a 2xx
// status.
ProxyAnswer readProxyAnswer(std::string_view received);

} // namespace sonvale::pinnedhttps
