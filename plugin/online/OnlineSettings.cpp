/*
 * Reads the environment overrides for the online services and interprets yes/no text. An address
 * or certificate file is used only after a basic check, and both its use and its refusal are
 * logged. When an override is unset, empty or refused, the caller gets the product address or an
 * empty string of extra roots.
 */
#include "plugin/online/OnlineSettings.h"

#include "platform/Log.h"
#include "platform/SmallFile.h"
#include "plugin/relay/RelayMessages.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sonvale::online {

const char* pluginVersion()
{
    return SONVALE_VERSION;
}

std::string serviceAddress(const char* name, const std::string& productAddress)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return productAddress;
    if (std::strlen(value) <= 8 || strncasecmp(value, "https://", 8) != 0 || std::strpbrk(value, " \t\r\n") != nullptr) {
        log::writef(log::Level::warning, log::Dest::systemLog, "[Sonvale] %s is not an https:// address: ignored", name);
        return productAddress;
    }
    // Only the logged copy goes through forLog; the caller receives the value unchanged.
    log::writef(log::Level::notice, log::Dest::systemLog, "[Sonvale] %s=%s: in use instead of the product's address", name,
                relaymsg::forLog(value, relaymsg::kLogErrorBytes).c_str());
    return value;
}

std::string servicesExtraRoots(const char* logTag)
{
    const char* path = std::getenv("SONVALE_SERVICES_CA_FILE");
    if (path == nullptr || *path == '\0')
        return {};
    const auto pem = platform::readSmallFile(path, kMaxCaFileBytes);
    const std::string shown = relaymsg::forLog(path, relaymsg::kLogErrorBytes);
    if (pem.status != platform::SmallFile::Status::ok) {
        log::writef(log::Level::warning, log::Dest::systemLog, "%s SONVALE_SERVICES_CA_FILE=%s could not be read (%s): ignored",
                    logTag, shown.c_str(), pem.problem.c_str());
        return {};
    }
    // Looks for the marker only; the certificate itself is not parsed here.
    if (pem.text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        log::writef(log::Level::warning, log::Dest::systemLog, "%s SONVALE_SERVICES_CA_FILE=%s holds no certificate: ignored",
                    logTag, shown.c_str());
        return {};
    }
    // It adds trust anchors to the services: a user who did not set it must see it.
    log::writef(log::Level::notice, log::Dest::systemLog,
                "%s SONVALE_SERVICES_CA_FILE=%s: trusted for the online services besides the built-in roots", logTag,
                shown.c_str());
    return pem.text;
}

bool isYes(std::string_view text)
{
    // The cast matters: isspace is undefined for negative char values, which bytes above 127 can
    // be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // The length is compared first because a string_view need not end in a null, and so that
    // "yesterday" does not pass as "yes".
    if ((text.size() == 4 && strncasecmp(text.data(), "true", 4) == 0) || (text.size() == 3 && strncasecmp(text.data(), "yes", 3) == 0))
        return true;
    // A number other than zero, as the settings file's own bool reading
    // takes it ("1", "2"; its digits up to the first other character).
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    // Stops at the first non-digit: "007" and "-1" are yes, while "0", "0.5" and "0x1" are no. No
    // number is built, so a long run of digits cannot overflow.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (text[i] != '0')
            return true;
    // Empty text, a lone sign and other words such as "on" end here.
    return false;
}

} // namespace sonvale::online
