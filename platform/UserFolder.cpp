/*
 * Tries the environment, then the password database, then /tmp, and doesn't check that the
 * resulting path exists.
 */
#include "platform/UserFolder.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace sonvale::platform {
namespace {

std::string homeFolder()
{
    // An empty or relative HOME is passed over like an unset one.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* result = nullptr;
    // A user without an entry gives 0 with a null result; pw_dir points into buffer, so it is
    // returned as a copy.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr
        && result->pw_dir != nullptr)
        return result->pw_dir;
    return "/tmp";
}

} // namespace

std::string userFolder()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/Sonvale";
    return homeFolder() + "/.config/Sonvale";
}

} // namespace sonvale::platform
