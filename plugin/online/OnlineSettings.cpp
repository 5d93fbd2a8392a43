#include "plugin/online/OnlineSettings.h"

#include "platform/Log.h"
#include "plugin/relay/RelayMessages.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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
    log::writef(log::Level::notice, log::Dest::systemLog, "[Sonvale] %s=%s: in use instead of the product's address", name,
                relaymsg::forLog(value, relaymsg::kLogErrorBytes).c_str());
    return value;
}

std::optional<std::string> readSmallFile(const std::string& path, std::string& problem)
{
    // Checked before opening, so a FIFO or a device is never opened at all;
    // checked again on the descriptor, in case the name changed meanwhile.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(before.st_mode)) {
        problem = "not a regular file";
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    struct stat opened {};
    std::string text;
    bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    if (!ok)
        problem = "not a regular file";
    char buffer[16384];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxSmallFileBytes) {
            problem = "larger than " + std::to_string(kMaxSmallFileBytes) + " bytes";
            ok = false;
        } else {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

std::string servicesExtraRoots(const char* logTag)
{
    const char* path = std::getenv("SONVALE_SERVICES_CA_FILE");
    if (path == nullptr || *path == '\0')
        return {};
    std::string problem;
    const auto pem = readSmallFile(path, problem);
    const std::string shown = relaymsg::forLog(path, relaymsg::kLogErrorBytes);
    if (!pem) {
        log::writef(log::Level::warning, log::Dest::systemLog, "%s SONVALE_SERVICES_CA_FILE=%s could not be read (%s): ignored",
                    logTag, shown.c_str(), problem.c_str());
        return {};
    }
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        log::writef(log::Level::warning, log::Dest::systemLog, "%s SONVALE_SERVICES_CA_FILE=%s holds no certificate: ignored",
                    logTag, shown.c_str());
        return {};
    }
    return *pem;
}

bool isYes(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if ((text.size() == 4 && strncasecmp(text.data(), "true", 4) == 0) || (text.size() == 3 && strncasecmp(text.data(), "yes", 3) == 0))
        return true;
    // A number other than zero, as the settings file's own bool reading
    // takes it ("1", "2"; its digits up to the first other character).
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (text[i] != '0')
            return true;
    return false;
}

} // namespace sonvale::online
