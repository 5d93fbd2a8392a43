/*
 * Chooses the relay address and any extra CA text from two override strings. Each override is
 * checked independently and a rejected one is only logged, so resolve always returns a usable
 * endpoint, at worst the default. fromEnvironment merely supplies the strings.
 */
#include "plugin/relay/RelayEndpoint.h"

#include "platform/Log.h"
#include "platform/SmallFile.h"
#include "plugin/relay/RelayMessages.h"

#include <cstdlib>

namespace sonvale::relayendpoint {

namespace {

constexpr std::size_t kMaxCaFileBytes = 1 << 20;

bool usableUrl(const std::string& url)
{
    const bool scheme = url.rfind("ws://", 0) == 0 || url.rfind("wss://", 0) == 0;
    return scheme && url.find_first_of(" \t\r\n") == std::string::npos && url.size() <= kMaxUrlBytes;
}

} // namespace

Endpoint resolve(const char* urlOverride, const char* caFileOverride)
{
    Endpoint endpoint{kDefaultUrl, {}, false};
    if (urlOverride != nullptr && *urlOverride != '\0') {
        if (usableUrl(urlOverride)) {
            endpoint.url = urlOverride;
            // Tells of the URL only; an accepted CA file leaves it false.
            endpoint.overridden = true;
            log::writef(log::Level::error, log::Dest::systemLog,
                        "[Sonvale] SONVALE_RELAY_URL=%s: Remote streams go to this relay",
                        relaymsg::forLog(urlOverride, kMaxUrlBytes).c_str());
        } else {
            log::write(log::Level::error, log::Dest::systemLog,
                       "[Sonvale] SONVALE_RELAY_URL is not a ws:// or wss:// URL: ignored");
        }
    }
    if (caFileOverride != nullptr && *caFileOverride != '\0') {
        // A FIFO or a device here must not hang the processor's constructor.
        const auto file = platform::readSmallFile(caFileOverride, kMaxCaFileBytes);
        const std::string shown = relaymsg::forLog(caFileOverride, relaymsg::kLogErrorBytes);
        // Only the marker is searched for; the certificate itself is not decoded here.
        if (file.status == platform::SmallFile::Status::ok && file.text.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
            // The leading newline keeps the BEGIN line at the start of a line when this is
            // appended to other PEM text.
            endpoint.extraCaPem = "\n" + file.text;
            log::writef(log::Level::error, log::Dest::systemLog,
                        "[Sonvale] SONVALE_RELAY_CA_FILE=%s: trusted for the relay besides the built-in roots",
                        shown.c_str());
        } else {
            log::writef(log::Level::error, log::Dest::systemLog,
                        "[Sonvale] SONVALE_RELAY_CA_FILE=%s holds no readable certificate: ignored", shown.c_str());
        }
    }
    return endpoint;
}

Endpoint fromEnvironment()
{
    // getenv gives null for an unset variable, which resolve treats like an empty one.
    return resolve(std::getenv("SONVALE_RELAY_URL"), std::getenv("SONVALE_RELAY_CA_FILE"));
}

} // namespace sonvale::relayendpoint
