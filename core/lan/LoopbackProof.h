#pragma once
// The loopback proof: a client of a LAN server bound to a loopback address
// sends a 24-byte challenge ("SONNET1C" + 16-byte nonce) and the server
// answers "SONNET1P" + HMAC-SHA-256(secret, challenge || port, big-endian),
// so the companion network service can tell that the listener on that port is
// the plug-in instance it gave the 32-byte secret to.
//
// SHA-256 (FIPS 180-4) and HMAC (RFC 2104, 64-byte block) are written here so
// the proof depends on no library's build; tests hold them to OpenSSL.
//
// Every function works on caller-owned buffers, allocates nothing, throws
// nothing, and may run on any thread. The secret must not change while a
// proof is computed (the gate holds its lock around the call).
#include <cstddef>
#include <cstdint>
#include <string>

namespace sonvale::net::loopproof {

inline constexpr std::size_t kTagBytes = 8;
inline constexpr std::size_t kNonceBytes = 16;
inline constexpr std::size_t kChallengeBytes = 24;
inline constexpr std::size_t kProofBytes = 40;
inline constexpr std::size_t kSecretBytes = 32;
inline constexpr std::size_t kDigestBytes = 32;
inline constexpr std::uint8_t kChallengeMagic[kTagBytes] = {'S', 'O', 'N', 'N', 'E', 'T', '1', 'C'};
inline constexpr std::uint8_t kProofMagic[kTagBytes] = {'S', 'O', 'N', 'N', 'E', 'T', '1', 'P'};

// Writes `length` zero bytes in a way the optimiser cannot drop. Every holder
// of a secret (keys, tunnel values, credentials, proxy authorisations) wipes
// it with this.
void secureZero(void* pointer, std::size_t length) noexcept;
// The text's whole buffer (a shrunk text keeps old bytes past its size), then
// empties it.
void secureZero(std::string& text) noexcept;

// True when the ranges are equal; the time depends on `length` only.
bool equalConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) noexcept;

// SHA-256, fed in pieces. finish() writes the digest and wipes the state.
class Sha256 {
public:
    Sha256() noexcept;
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const std::uint8_t* data, std::size_t length) noexcept;
    void finish(std::uint8_t out[kDigestBytes]) noexcept;

private:
    void block(const std::uint8_t* data) noexcept;

    std::uint32_t state[8];
    std::uint64_t totalBytes = 0;
    std::uint8_t pending[64];
    std::size_t pendingBytes = 0;
};

void sha256(const std::uint8_t* data, std::size_t length, std::uint8_t out[kDigestBytes]) noexcept;

// A key longer than 64 bytes is hashed first. The key block, the pad block
// and the inner digest are wiped before returning.
void hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* message,
                std::size_t messageLength, std::uint8_t out[kDigestBytes]) noexcept;

// The challenger's side (no caller in the plug-in): the 24-byte challenge for
// a 16-byte nonce, and the 40-byte proof expected for a challenge.
void makeChallenge(const std::uint8_t nonce[kNonceBytes], std::uint8_t out[kChallengeBytes]) noexcept;
void makeProof(const std::uint8_t secret[kSecretBytes], const std::uint8_t challenge[kChallengeBytes],
               std::uint16_t port, std::uint8_t out[kProofBytes]) noexcept;

// False, writing nothing, when `length` is not 24, a pointer is null or the
// tag is not "SONNET1C" (all 8 bytes compared); else writes the 40-byte proof.
[[nodiscard]] bool answerChallenge(const std::uint8_t* challenge, std::size_t length, const std::uint8_t* secret,
                                   std::uint16_t port, std::uint8_t* out) noexcept;

// The checking side of a proof, as the challenger runs it. The owner writes
// received bytes into receiveArea() at received() and then calls commit(n).
// Both 40-byte areas are wiped once a verdict is reached.
class ProofReader {
public:
    enum State : int { idle = 0, armed = 1, matched = 2, failed = 3 };

    ~ProofReader() { wipe(); }

    void arm(const std::uint8_t expectedProof[kProofBytes]) noexcept;
    // Takes n bytes just written at received(). 0 bytes, or more than are
    // missing, fails the proof.
    int commit(std::size_t n) noexcept;
    void fail() noexcept;
    void wipe() noexcept;

    int state() const noexcept { return current; }
    std::size_t received() const noexcept { return count; }
    std::uint8_t* receiveArea() noexcept { return receivedProof; }
    const std::uint8_t* expectedArea() const noexcept { return expected; }

private:
    std::uint8_t expected[kProofBytes] = {};
    std::uint8_t receivedProof[kProofBytes] = {};
    std::size_t count = 0;
    int current = idle;
};

} // namespace sonvale::net::loopproof
