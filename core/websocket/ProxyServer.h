#pragma once
// An HTTP proxy through which a client WebSocket opens its TCP connection with
// an HTTP CONNECT request. When a user name or a password is given, the
// request carries one "Proxy-Authorization: Basic ..." line.
#include <cstdint>
#include <optional>
#include <string>

namespace rtc {

struct ProxyServer {
    enum class Type { Http };

    ProxyServer(Type type, std::string hostname, uint16_t port);
    ProxyServer(Type type, std::string hostname, uint16_t port, std::string username, std::string password);
    ProxyServer(const ProxyServer&) = default;
    ProxyServer(ProxyServer&&) = default;
    ProxyServer& operator=(const ProxyServer& other);
    ProxyServer& operator=(ProxyServer&& other) noexcept;
    // The password is a credential (the companion tunnel's value): every
    // copy wipes its own.
    ~ProxyServer();

    Type type = Type::Http;
    std::string hostname;
    uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

} // namespace rtc
