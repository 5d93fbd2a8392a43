/*
 * Builds the JSON client descriptor, passing the install id through a one-way hash first.
 */
#include "plugin/online/ClientInfo.h"

#include <openssl/evp.h>

namespace sonvale::clientinfo {

nlohmann::json build(const std::string& version, const std::string& os, const std::string& installId)
{
    nlohmann::json d = {{"kind", "plugin"}, {"ver", version}, {"os", os}};
    // Without an install id the key is absent, not present with an empty value.
    if (!installId.empty())
        d["inst"] = hashInstallId(installId);
    return d;
}

std::string hashInstallId(const std::string& installId)
{
    if (installId.empty())
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(installId.data(), installId.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3f adds "3f", so the 32-byte digest becomes 64 characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string osName()
{
    return "mac";
}

} // namespace sonvale::clientinfo
