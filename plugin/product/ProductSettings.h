#pragma once
// The maker's addresses the plug-in shows or opens: product settings, each
// held here once. (The relay's address is plugin/relay/RelayEndpoint.h's.)
// Every link the user interface opens passes platform::openUrl with
// linkPolicy(), so a host missing here cannot be opened.
#include "platform/UrlOpener.h"

#include <string_view>

namespace sonvale::product {

// The web-site root: the scheme, the host, "/"; every update, news and
// announcement address begins with it.
inline constexpr const char* kSiteRoot = "https://sonvale.net/";
// That site's host, as texts name it and the settings sheet shows it.
inline constexpr const char* kSiteHost = "sonvale.net";
// Where users send reports and questions.
inline constexpr const char* kSupportEmail = "support@sonvale.net";
// The support page of the help menu.
inline constexpr const char* kSupportPage = "https://sonvale.net/support/";
// The download page that the app install sheet's QR code leads to.
inline constexpr const char* kDownloadPage = "https://sonvale.net/download/";
// The plug-in's own download, where an update or a blocked start sends the user.
inline constexpr const char* kPluginDownloadPage = "https://sonvale.net/download/mac";
// Share links are kShortLinkBase + "/s/" + the six-digit code.
inline constexpr const char* kShortLinkHost = "snvl.link";
inline constexpr const char* kShortLinkBase = "https://snvl.link";
// The phone app's store pages.
inline constexpr const char* kAppStorePage = "https://apps.apple.com/app/id6470000222";
inline constexpr const char* kGooglePlayPage = "https://play.google.com/store/apps/details?id=net.sonvale.listener";

static_assert(std::string_view(kSiteRoot) == std::string_view("https://sonvale.net/"));
static_assert(std::string_view(kSupportPage).starts_with(kSiteRoot));
static_assert(std::string_view(kDownloadPage).starts_with(kSiteRoot));
static_assert(std::string_view(kPluginDownloadPage).starts_with(kDownloadPage));
static_assert(std::string_view(kSiteRoot).substr(8, std::string_view(kSiteHost).size()) == kSiteHost);
static_assert(std::string_view(kShortLinkBase).substr(8) == kShortLinkHost);

// https only, to the maker's site, its short links and the two stores.
inline platform::UrlPolicy linkPolicy()
{
    return { { "https" }, { kSiteHost, kShortLinkHost, "apps.apple.com", "play.google.com" }, 2048 };
}

} // namespace sonvale::product
