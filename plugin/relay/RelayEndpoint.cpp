#include "plugin/relay/RelayEndpoint.h"

#include "platform/Log.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace sonvale::relayendpoint {

namespace {

constexpr std::size_t kMaxCaFileBytes = 1 << 20;

bool usableUrl(const std::string& url)
{
    const bool scheme = url.rfind("ws://", 0) == 0 || url.rfind("wss://", 0) == 0;
    return scheme && url.find_first_of(" \t\r\n") == std::string::npos && url.size() <= 2048;
}

} // namespace

Endpoint resolve(const char* urlOverride, const char* caFileOverride)
{
    Endpoint endpoint{kDefaultUrl, {}, false};
    if (urlOverride != nullptr && *urlOverride != '\0') {
        if (usableUrl(urlOverride)) {
            endpoint.url = urlOverride;
            endpoint.overridden = true;
            log::writef(log::Level::error, log::Dest::systemLog,
                        "[Sonvale] SONVALE_RELAY_URL=%s: Remote streams go to this relay", urlOverride);
        } else {
            log::write(log::Level::error, log::Dest::systemLog,
                       "[Sonvale] SONVALE_RELAY_URL is not a ws:// or wss:// URL: ignored");
        }
    }
    if (caFileOverride != nullptr && *caFileOverride != '\0') {
        std::ifstream file(caFileOverride, std::ios::binary);
        std::string pem;
        if (file)
            pem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (pem.size() <= kMaxCaFileBytes && pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
            endpoint.extraCaPem = "\n" + pem;
            log::writef(log::Level::error, log::Dest::systemLog,
                        "[Sonvale] SONVALE_RELAY_CA_FILE=%s: trusted for the relay besides the built-in roots",
                        caFileOverride);
        } else {
            log::writef(log::Level::error, log::Dest::systemLog,
                        "[Sonvale] SONVALE_RELAY_CA_FILE=%s holds no readable certificate: ignored", caFileOverride);
        }
    }
    return endpoint;
}

Endpoint fromEnvironment()
{
    return resolve(std::getenv("SONVALE_RELAY_URL"), std::getenv("SONVALE_RELAY_CA_FILE"));
}

} // namespace sonvale::relayendpoint
