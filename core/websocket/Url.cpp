#include "core/websocket/Url.h"

#include <charconv>

namespace rtc::impl {

std::optional<WsUrl> parseWsUrl(const std::string& url)
{
    WsUrl out;
    std::string_view rest(url);
    if (rest.substr(0, 5) == "ws://") {
        rest.remove_prefix(5);
    } else if (rest.substr(0, 6) == "wss://") {
        out.secure = true;
        rest.remove_prefix(6);
    } else {
        return std::nullopt;
    }
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt; // credentials in a WebSocket URL are not supported
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        // Brackets keep IPv6 colons apart from the port's: "[::1]:9000" gives host "::1" and port
        // text "9000".
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (out.host.empty())
        return std::nullopt;
    const uint16_t defaultPort = out.secure ? 443 : 80;
    out.port = defaultPort;
    // A bare colon, as in "h:", keeps the default port.
    if (!portText.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // Parsing stops at the first non-digit, so the end check is what refuses "80x".
        if (ec != std::errc{} || p != portText.data() + portText.size() || value == 0 || value > 65535)
            return std::nullopt;
        out.port = static_cast<uint16_t>(value);
    }
    // "?x=1" becomes "/?x=1"; "#top" becomes "/#top", then "/" once the fragment is cut.
    if (target.empty() || target.front() != '/')
        out.target = "/" + std::string(target);
    else
        out.target = std::string(target);
    if (const auto hash = out.target.find('#'); hash != std::string::npos)
        out.target.resize(hash);
    // Only a bracketed host can still hold a colon here, so it gets its brackets back. Port 443 is
    // left out for wss but written for ws, as "h:443".
    const bool v6 = out.host.find(':') != std::string::npos;
    out.hostHeader = v6 ? "[" + out.host + "]" : out.host;
    if (out.port != defaultPort)
        out.hostHeader += ":" + std::to_string(out.port);
    return out;
}

} // namespace rtc::impl
