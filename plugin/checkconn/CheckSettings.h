#pragma once
// The maker's addresses that the connection check's texts name; the values
// are the product settings of plugin/product/ProductSettings.h.
#include "plugin/product/ProductSettings.h"

#include <string>

namespace sonvale::checkconn {

// The maker's web-site root: the scheme, the host, "/".
inline constexpr const char* kSiteRoot = product::kSiteRoot;
// The host name of that site, as the steps name it.
inline constexpr const char* kSiteHost = product::kSiteHost;
// Where "Copy report" asks users to send the report.
inline constexpr const char* kSupportEmail = product::kSupportEmail;

// The relay's host name as the steps name it (the product's relay).
std::string relayHostName();

// The help page for a firewall product id: the site root, "help/windows-firewall/"
// and the id when it is 1 to 24 characters of a-z, 0-9 and "_", else "other".
std::string firewallHelpUrl(const std::string& productId);

} // namespace sonvale::checkconn
