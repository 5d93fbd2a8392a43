#include "core/websocket/HttpProxyConnect.h"

#include "core/libdatachannel-hooks/ProxyAuthorization.h"

#include "core/lan/LoopbackProof.h"

namespace rtc::impl {

std::string buildConnectRequest(const std::string& host, uint16_t port, const void* transportKey)
{
    const bool v6 = host.find(':') != std::string::npos;
    std::string request = "CONNECT ";
    request += v6 ? "[" + host + "]" : host;
    request += ":" + std::to_string(port) + " HTTP/1.1\r\nHost: " + host + "\r\n";
    std::string auth = sonvale::ldchooks::takeProxyAuthorization(transportKey);
    if (!auth.empty()) {
        request.reserve(request.size() + auth.size() + 27);
        request += "Proxy-Authorization: ";
        request += auth;
        request += "\r\n";
        sonvale::net::loopproof::secureZero(auth);
    }
    request += "\r\n";
    return request;
}

std::optional<int> connectResponseStatus(std::string_view header)
{
    // "HTTP/1.0 200" or "HTTP/1.1 200", then a space or the line end.
    if (header.size() < 12 || header.substr(0, 7) != "HTTP/1." || header[8] != ' ')
        return std::nullopt;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        const char c = header[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9')
            return std::nullopt;
        status = status * 10 + (c - '0');
    }
    if (header.size() > 12 && header[12] != ' ' && header[12] != '\r')
        return std::nullopt;
    return status;
}

std::string firstLine(std::string_view header)
{
    return std::string(header.substr(0, header.find("\r\n")));
}

} // namespace rtc::impl
