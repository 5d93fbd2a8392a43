#pragma once
// The maker's endpoints and public values that the online services use, as
// settings of the release. Nothing secret lives here: the event-capture key is
// a public project key, the announcement keys are the public halves of the
// maker's signing keys.
#include "plugin/product/ProductSettings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sonvale::online {

// The plug-in's own version, as the services see it ("1.0.22"): the
// project's version, set by the build.
const char* pluginVersion();

// `productAddress`, or the https:// address the environment variable `name`
// holds (a test host pointing a service at loopback). Only the address
// changes: no plain HTTP, and the checks of what comes back stay. An
// override in use, or one refused, is logged (escaped) at every call.
std::string serviceAddress(const char* name, const std::string& productAddress);

// Further trust anchors for every online service: the PEM text of the file
// the environment variable SONVALE_SERVICES_CA_FILE names (a test host's CA),
// read afresh (a small regular file only, see platform/SmallFile.h). Empty
// when unset; the file in use, or one that cannot be read or holds no
// certificate, is logged (escaped) under `logTag`.
inline constexpr std::size_t kMaxCaFileBytes = 1024 * 1024;
std::string servicesExtraRoots(const char* logTag = "[Sonvale]");

// A yes as a user writes one in the settings file: "true", "yes" (any case,
// blanks around ignored) or a number other than zero ("1").
bool isYes(std::string_view text);

// The web-site root: "https://", the host, "/". It ends with "/" so that a
// prefix check of an address cannot accept another host ("https://sonvale.net.evil/").
inline constexpr const char* kSiteRoot = product::kSiteRoot;
inline constexpr const char* kSiteHost = product::kSiteHost;

// Event capture: the host and the public project key.
inline constexpr const char* kCaptureHost = "events.sonvale.net";
inline constexpr const char* kCapturePath = "/i/v0/e/";
inline constexpr const char* kPublicKey = "phc_Sv7qLm2Rk9Tz4Xw8Bn3Hd6Jc1Pf5Gy0Ua2Ve7Ni4Ko9Q";

// The announcement feed's signing keys (public halves, standard base64).
inline constexpr const char* kAnnounceKeyIdA = "a1";
inline constexpr const char* kAnnounceKeyA = "clBZ2u5u9Ja0rtNwMbdzxlU2unjUUlQIaOkYIAkhRys=";
inline constexpr const char* kAnnounceKeyIdB = "b2";
inline constexpr const char* kAnnounceKeyB = "ge2SkJFJdRKArO9o4L7lezwNV81LoIdJ2K0udGUNhHg=";

// Hosts and ids of the link allow-list.
inline constexpr const char* kAppStoreHost = "apps.apple.com";
inline constexpr const char* kAppStoreId = "id6470000222";
inline constexpr const char* kPlayHost = "play.google.com";
inline constexpr const char* kPlayPackageId = "net.sonvale.listener";

// The audience names of a feed item's "tier" besides "all" (tiers 1 and 2).
inline constexpr const char* kTier1Name = "app";
inline constexpr const char* kTier2Name = "plugin";

} // namespace sonvale::online
