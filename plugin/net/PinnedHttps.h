#pragma once
// The plug-in's one HTTPS client: synchronous, one fresh TCP connection and
// TLS session per call, one HTTP/1.1 request with "Connection: close", read
// to the end, closed.
//
// Trust: the built-in public roots (kRelayRootsPem), optionally the system's
// default locations, optionally extra PEM roots per call; the host name (or
// IP address) is always checked against the certificate. TLS 1.2 or later.
// A TCP close without TLS close_notify is a clean end of data.
// Proxy: an explicit HTTP proxy, or the system HTTPS proxy of the target host
// (sysproxy::forHttps), through an HTTP CONNECT tunnel with optional Basic
// credentials.
// Bodies: chunked, Content-Length or read-to-close, capped at maxBodyBytes.
// Redirects are not followed; the status is not judged.
//
// Never throws, never logs. Every failure is a Reply with status 0 and empty
// texts. Sends use MSG_NOSIGNAL: a reset peer never raises SIGPIPE, and the
// process's signal dispositions are never touched.
//
// Thread: any; calls share nothing. The caller's thread blocks for the call,
// at most about twice timeoutMs (once for resolve + connect + tunnel +
// handshake, once for the exchange), and returns within about 100 ms of its
// Cancel being set.
#include "plugin/net/SystemProxy.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvale::pinnedhttps {

struct Options {
    // Budget in ms, applied twice: from the start of the call until the TLS
    // handshake ends, and again from the moment the request is ready.
    std::int32_t timeoutMs = 10000;
    // Largest body accepted; the received total (head and raw body) may
    // exceed it by at most 16384 bytes.
    std::size_t maxBodyBytes = 1 << 20;
    std::string extraRootsPem;  // further trust anchors; empty for none
    bool useSystemRoots = false; // also trust OpenSSL's default locations
    // Extra request headers, in order. A pair whose name is empty or holds
    // CR, LF, space or ":", or whose value holds CR or LF, is left out.
    std::vector<std::pair<std::string, std::string>> headers;
    bool useSystemProxy = false; // ask sysproxy::forHttps when `proxy` is absent
    std::optional<sysproxy::HostPort> proxy; // explicit HTTP proxy; wins over useSystemProxy
    std::string proxyCredentials; // "user:password"; empty for none
};

struct Reply {
    std::int32_t status = 0; // HTTP status; 0 on any failure
    std::string body;
    std::string date;       // trimmed "Date" header, empty when absent
    std::string retryAfter; // trimmed "Retry-After" header, empty when absent
};

// Set from any thread to make every wait of the call give up. `outer`, when
// set, is a flag the caller shares with other work (it must outlive the call).
struct Cancel {
    std::atomic<bool> flag{false};
    const std::atomic<bool>* outer = nullptr;
};

[[nodiscard]] Reply get(const std::string& url, const Options& options, Cancel* cancel);
// POST with the JSON text sent verbatim as the body.
[[nodiscard]] Reply postJson(const std::string& url, const std::string& body, const Options& options, Cancel* cancel);
// The client exists on this platform.
bool available();

} // namespace sonvale::pinnedhttps
