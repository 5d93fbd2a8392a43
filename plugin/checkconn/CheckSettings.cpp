/*
 * Cuts the relay's host name out of the default relay URL and builds help-page addresses under the
 * site root.
 */
#include "plugin/checkconn/CheckSettings.h"

#include "plugin/checkconn/RelayFirewall.h"
#include "plugin/relay/RelayEndpoint.h"

namespace sonvale::checkconn {

std::string relayHostName()
{
    return relayHostPort(relayendpoint::kDefaultUrl).host;
}

std::string firewallHelpUrl(const std::string& productId)
{
    // The root ends with "/": the path follows without another.
    const std::string base = std::string(kSiteRoot) + "help/windows-firewall/";
    // A 25-character id, or "My-Wall" with its capitals and hyphen, leads to the page "other".
    const bool known = !productId.empty() && productId.size() <= 24
                       && productId.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
    return base + (known ? productId : "other");
}

} // namespace sonvale::checkconn
