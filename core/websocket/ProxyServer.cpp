#include "core/websocket/ProxyServer.h"

#include "core/lan/LoopbackProof.h"

namespace rtc {

ProxyServer::ProxyServer(Type t, std::string host, uint16_t p)
    : type(t), hostname(std::move(host)), port(p)
{
}

ProxyServer::ProxyServer(Type t, std::string host, uint16_t p, std::string user, std::string pass)
    : type(t), hostname(std::move(host)), port(p), username(std::move(user)), password(std::move(pass))
{
}

ProxyServer::~ProxyServer()
{
    if (password)
        sonvale::net::loopproof::secureZero(*password);
}

ProxyServer& ProxyServer::operator=(const ProxyServer& other)
{
    if (this != &other) {
        if (password)
            sonvale::net::loopproof::secureZero(*password);
        type = other.type;
        hostname = other.hostname;
        port = other.port;
        username = other.username;
        password = other.password;
    }
    return *this;
}

ProxyServer& ProxyServer::operator=(ProxyServer&& other) noexcept
{
    if (this != &other) {
        if (password)
            sonvale::net::loopproof::secureZero(*password);
        type = other.type;
        hostname = std::move(other.hostname);
        port = other.port;
        username = std::move(other.username);
        password = std::move(other.password);
    }
    return *this;
}

} // namespace rtc
