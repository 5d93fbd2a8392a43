#include "core/websocket/ProxyServer.h"

namespace rtc {

ProxyServer::ProxyServer(Type t, std::string host, uint16_t p)
    : type(t), hostname(std::move(host)), port(p)
{
}

ProxyServer::ProxyServer(Type t, std::string host, uint16_t p, std::string user, std::string pass)
    : type(t), hostname(std::move(host)), port(p), username(std::move(user)), password(std::move(pass))
{
}

} // namespace rtc
