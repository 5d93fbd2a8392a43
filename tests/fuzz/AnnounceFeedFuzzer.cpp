// The announcement feed's verifier and selection over hostile bytes. The
// first byte picks the road: the bytes as a whole envelope, or the bytes as
// a payload signed with a key made at start-up, so the payload and item
// rules are reached past the signature.
#include "plugin/online/AnnounceFeed.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace sonvale::announce;

struct Key {
    EVP_PKEY* key = nullptr;
    std::vector<KeyEntry> entries;

    Key()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &length);
        unsigned char text[64];
        const int n = EVP_EncodeBlock(text, raw, 32);
        entries = {{"a1", std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n))}};
    }

    std::string envelope(const std::string& payload) const
    {
        unsigned char sig[64];
        std::size_t length = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        EVP_MD_CTX_free(ctx);
        return R"({"kid":"a1","v":1,"payload":")" + base64Url(payload) + R"(","sig":")" +
               base64Url(std::string(reinterpret_cast<char*>(sig), length)) + R"("})";
    }

    static std::string base64Url(const std::string& bytes)
    {
        static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        unsigned bits = 0;
        int pending = 0;
        for (const unsigned char c : bytes) {
            bits = (bits << 8) | c;
            pending += 8;
            while (pending >= 6) {
                pending -= 6;
                out += kAlphabet[(bits >> pending) & 63];
            }
        }
        if (pending > 0)
            out += kAlphabet[(bits << (6 - pending)) & 63];
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Key key;
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string body = (data[0] & 1) != 0 ? key.envelope(rest) : rest;
    const std::int64_t now = 1768435200; // 2026-01-15
    const Feed feed = verifyFeed(body, key.entries, now, data[0] >> 4);
    for (const char* language : {"", "pt_BR", "de-AT"})
        (void)select(feed, {"plugin-mac", "1.0.22", 2, language}, now, {"a", "b"});
    (void)linkAllowed(rest);
    (void)parseTimestamp(rest);
    (void)decodeBase64Url(rest);
    return 0;
}
