/*
 * Builds the feeds the announcement tests serve: item and payload compose JSON text, a Signer
 * signs exactly that text, and its envelope carries text and signature in base64url. The signature
 * covers the bytes before encoding, so a payload must not be parsed and dumped again on the way.
 * Two Signers with the same id hold different keys, which is how a test gets a well-formed
 * envelope with a wrong signature.
 */
#pragma once
// Signed announcement envelopes for tests: an Ed25519 key pair made at test
// time (never stored), its public half as a key entry, and envelopes over
// any payload text.
#include "plugin/online/AnnounceFeed.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace feedtest {

// Writes no padding. For the single byte "a" (0x61) the loop emits Y for the top six bits, and the
// two bits left over are shifted up by four to give Q, so the result is "YQ".
inline std::string base64Url(const std::string& bytes)
{
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int pending = 0;
    for (const char byte : bytes) {
        // Without this cast a byte from 0x80 up could be sign-extended and overwrite the bits
        // still pending from the byte before.
        const auto c = static_cast<unsigned char>(byte);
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

inline std::string base64(const std::string& bytes)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. A 32-byte key needs 44 + 1, and the resize below cuts the NUL off
    // again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class Signer {
public:
    explicit Signer(std::string keyId) : id(std::move(keyId))
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
            throw std::runtime_error("no Ed25519 key");
        EVP_PKEY_CTX_free(ctx);
    }
    ~Signer() { EVP_PKEY_free(key); }
    // The object owns its key, so a copy would free the same key twice.
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    sonvale::announce::KeyEntry entry() const
    {
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &length);
        return {id, base64(std::string(reinterpret_cast<char*>(raw), length))};
    }

    std::string sign(const std::string& message) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        std::size_t length = sizeof sig;
        // Ed25519 does its own hashing, so OpenSSL wants no digest here and takes the message in a
        // single EVP_DigestSign call.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), length);
    }

    std::string envelope(const std::string& payload) const
    {
        // dump() writes no blanks, and the cache test that tampers with a payload relies on this
        // to find the field by its text.
        return nlohmann::json({{"kid", id}, {"v", 1}, {"payload", base64Url(payload)}, {"sig", base64Url(sign(payload))}}).dump();
    }

    const std::string id;

private:
    EVP_PKEY* key = nullptr;
};

// A payload: rev, issued and expires as timestamps, and these items.
inline std::string payload(std::int64_t rev, const std::string& issued, const std::string& expires,
                           const nlohmann::json& items = nlohmann::json::array(), bool enabled = true)
{
    return nlohmann::json({{"rev", rev}, {"issued", issued}, {"expires", expires}, {"enabled", enabled}, {"items", items}}).dump();
}

// A valid item for the plug-in, shown 2026-01-01 to 2026-02-01.
inline nlohmann::json item(const std::string& id, const std::string& severity = "info")
{
    return {{"id", id},
            {"start", "2026-01-01T00:00:00Z"},
            {"end", "2026-02-01T00:00:00Z"},
            {"severity", severity},
            {"tier", "all"},
            {"targets", {{"plugin-mac", nlohmann::json::object()}}},
            {"text", {{"en", {{"title", "Title " + id}, {"body", "Body"}}}}}};
}

} // namespace feedtest
