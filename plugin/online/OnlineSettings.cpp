#include "plugin/online/OnlineSettings.h"

#include <strings.h>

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
    if (value == nullptr || std::strlen(value) <= 8 || strncasecmp(value, "https://", 8) != 0
        || std::strpbrk(value, " \t\r\n") != nullptr)
        return productAddress;
    return value;
}

} // namespace sonvale::online
