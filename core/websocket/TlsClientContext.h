#pragma once
// TLS client settings of the WebSocket layer: TLS 1.2 or later, the peer's
// chain verified against the caller's CA text (or the system store), and its
// host name (or IP address) checked, with SNI for names.
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace rtc::impl {

// Nothing, with `error` set, when the CA text holds no usable certificate.
[[nodiscard]] std::unique_ptr<boost::asio::ssl::context> makeTlsClientContext(const std::optional<std::string>& caPem,
                                                                              std::string& error);

// Sets SNI and the expected peer identity on a connection; false on failure.
[[nodiscard]] bool expectPeerHost(SSL* ssl, const std::string& host);

// A readable reason for a failed handshake, including the verification result.
std::string describeTlsFailure(SSL* ssl, const std::string& libraryText);

} // namespace rtc::impl
