// The process-wide map from an HTTP proxy transport to the authorisation value
// its CONNECT request carries once.
#include "core/libdatachannel-hooks/ProxyAuthorization.h"
#include "core/libdatachannel-hooks/Hooks.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

std::mutex gProxyAuthMutex;
std::map<const void*, std::string> gProxyAuth; // guarded by gProxyAuthMutex

} // namespace

extern "C" void sonvale_ldc_set_proxy_authorization(const void* transport, const char* value)
{
    std::lock_guard lock(gProxyAuthMutex);
    if (value == nullptr || *value == '\0')
        gProxyAuth.erase(transport);
    else
        gProxyAuth[transport] = value;
}

namespace sonvale::ldchooks {

std::string basicProxyAuthorization(const std::optional<std::string>& user,
                                    const std::optional<std::string>& password)
{
    if (!user && !password)
        return {};
    const std::string plain = user.value_or("") + ":" + password.value_or("");
    std::vector<unsigned char> encoded(4 * ((plain.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    return "Basic " + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

std::string takeProxyAuthorization(const void* transport)
{
    std::lock_guard lock(gProxyAuthMutex);
    auto it = gProxyAuth.find(transport);
    if (it == gProxyAuth.end())
        return {};
    std::string value = std::move(it->second);
    gProxyAuth.erase(it);
    return value;
}

void forgetProxyAuthorization(const void* transport)
{
    std::lock_guard lock(gProxyAuthMutex);
    gProxyAuth.erase(transport);
}

} // namespace sonvale::ldchooks
