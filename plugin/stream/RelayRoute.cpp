/*
 * Chooses the relay socket's proxy by precedence: a supplied tunnel endpoint wins outright, the
 * system proxy is looked up only without one, and if neither exists the configuration's proxy
 * field stays untouched.
 */
#include "plugin/stream/RelayRoute.h"

#include "platform/Log.h"
#include "plugin/net/SystemProxy.h"

namespace sonvale::relayroute {

bool applySystemProxy(rtc::WebSocketConfiguration& config, const std::string& endpoint,
                      const std::optional<tunnel::Endpoint>& tunnel)
{
    if (tunnel) {
        config.proxyServer =
            rtc::ProxyServer(rtc::ProxyServer::Type::Http, "127.0.0.1", tunnel->port, tunnel::kUserName, tunnel->value);
        log::write(log::Level::debug, log::Dest::systemLog, "[Sonvale] relay: via Sonvale Connect tunnel");
        return true;
    }
    if (const auto proxy = sysproxy::forHttps(sysproxy::hostOfUrl(endpoint))) {
        config.proxyServer = rtc::ProxyServer(rtc::ProxyServer::Type::Http, proxy->host, proxy->port);
        log::write(log::Level::debug, log::Dest::systemLog, "[Sonvale] relay: via system proxy");
    }
    // Reached with a system proxy set as well as with none, so false alone does not mean a direct
    // connection.
    return false;
}

} // namespace sonvale::relayroute
