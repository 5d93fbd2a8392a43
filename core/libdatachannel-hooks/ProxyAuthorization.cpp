// The process-wide map from an HTTP proxy transport to the authorisation value
// its CONNECT request carries once.
#include "core/libdatachannel-hooks/ProxyAuthorization.h"
#include "core/libdatachannel-hooks/Hooks.h"

#include "core/lan/LoopbackProof.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

std::mutex gProxyAuthMutex;
// Keyed by address alone, so an entry left behind would be picked up by a later transport
// allocated at the same address.
std::map<const void*, std::string> gProxyAuth; // guarded by gProxyAuthMutex

// The value carries credentials: wipe it before its memory is given back.
void wipe(std::string& s) { sonvale::net::loopproof::secureZero(s); }

} // namespace

extern "C" void sonvale_ldc_set_proxy_authorization(const void* transport, const char* value)
{
    std::lock_guard lock(gProxyAuthMutex);
    auto it = gProxyAuth.find(transport);
    // Wiped before the branches below, because assign may move to a new buffer and erase frees the
    // old one, either of which would leave the old value in released memory.
    if (it != gProxyAuth.end())
        wipe(it->second);
    if (value == nullptr || *value == '\0') {
        if (it != gProxyAuth.end())
            gProxyAuth.erase(it);
    } else if (it != gProxyAuth.end()) {
        it->second.assign(value);
    } else {
        gProxyAuth.emplace(transport, value);
    }
}

namespace sonvale::ldchooks {

std::string basicProxyAuthorization(const std::optional<std::string>& user,
                                    const std::optional<std::string>& password)
{
    // An optional that holds an empty string still counts as present: an empty user without a
    // password encodes ":" and gives "Basic Og==".
    if (!user && !password)
        return {};
    std::string plain = user.value_or("");
    plain += ':';
    plain += password.value_or("");
    // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating NUL. For "user:pw", 7 bytes make 3 groups, so 13 bytes are reserved and n is 12.
    std::vector<unsigned char> encoded(4 * ((plain.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    std::string value = "Basic ";
    value.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
    wipe(plain);
    sonvale::net::loopproof::secureZero(encoded.data(), encoded.size());
    return value;
}

std::string takeProxyAuthorization(const void* transport)
{
    std::lock_guard lock(gProxyAuthMutex);
    auto it = gProxyAuth.find(transport);
    if (it == gProxyAuth.end())
        return {};
    // Copied rather than moved, so the stored string still holds its bytes when wipe overwrites
    // them.
    std::string value = it->second;
    wipe(it->second);
    gProxyAuth.erase(it);
    return value;
}

void forgetProxyAuthorization(const void* transport)
{
    std::lock_guard lock(gProxyAuthMutex);
    auto it = gProxyAuth.find(transport);
    // Finding nothing is normal here, as takeProxyAuthorization may already have removed the
    // entry.
    if (it == gProxyAuth.end())
        return;
    wipe(it->second);
    gProxyAuth.erase(it);
}

} // namespace sonvale::ldchooks
