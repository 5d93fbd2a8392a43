#pragma once
// Which HTTP proxy, if any, an outgoing TLS connection to a host goes through.
//
// The system's manual HTTPS proxy with its exception list comes first (see
// platform/SystemProxyStore.h: Linux has none); when it names no usable
// proxy, HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy decide, and the
// system's exceptions no longer apply. Nothing is cached: every call reads
// the store and the environment afresh. Proxy auto-configuration, SOCKS and
// plain-HTTP proxies are not read.
// Thread: any; no state of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::sysproxy {

// One proxy endpoint.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

// One reading of the proxy configuration; lives only inside forHttps.
struct Setting {
    std::optional<HostPort> https;
    std::vector<std::string> bypass; // hosts and patterns that go direct
};

// The proxy for a TLS connection to `host` (a name or address, not a URL).
std::optional<HostPort> forHttps(const std::string& host);

// The setting's proxy, unless it is unusable or `host` is bypassed.
std::optional<HostPort> choose(const Setting& setting, const std::string& host);

// True when `host` goes direct. Loopback names and 127.0.0.0/8 always do.
// Entries: "*", "<local>", "*.local", IPv4 CIDR ("10.0.0.0/8"), wildcard
// patterns, ".domain", "domain" (the domain and names under it); an entry's
// ":port" suffix is ignored.
bool bypassed(const std::string& host, const std::vector<std::string>& bypass);

// Cuts at ",", ";" and white space; drops empty pieces.
std::vector<std::string> splitBypass(std::string_view text);

// "host", "host:port", "[v6]:port", optionally behind "http://" or
// "https://" and before a path. `defaultPort` stands in for a missing port
// (0 then gives none). User information ("@") is refused.
std::optional<HostPort> parseHostPort(std::string_view text, std::uint16_t defaultPort);

// The lower-cased host of a URL (brackets of an IPv6 literal removed), or ""
// when the text has no "://".
std::string hostOfUrl(std::string_view url);

// The Windows proxy-list form ("https=h:p;http=h:p" or "h:p"). No caller on
// this platform; kept with its parser family.
struct WindowsList {
    std::optional<HostPort> https;
    std::optional<HostPort> http;
    std::optional<HostPort> all;
};
WindowsList parseWindowsList(std::string_view text);

// Dotted-quad IPv4 (four parts of 1 to 3 digits, each below 256), most
// significant part first.
std::optional<std::uint32_t> parseIpv4(std::string_view text);

} // namespace sonvale::sysproxy
