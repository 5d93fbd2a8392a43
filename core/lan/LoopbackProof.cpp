/*
 * Computes and checks the loopback proof on top of its own SHA-256 and HMAC. On the answering
 * side, answerChallenge() checks the challenge's form and makeProof() runs hmacSha256() over
 * challenge and port, which in turn feeds two Sha256 objects. On the checking side, a ProofReader
 * is armed with the expected proof, collects the received bytes through commit() and compares them
 * once all 40 are there. Buffers that held keys, digests or proofs on the way are cleared with
 * secureZero().
 */
#include "core/lan/LoopbackProof.h"

#include <cstring>

namespace sonvale::net::loopproof {

namespace {

constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::size_t kBlockBytes = 64;

// n must be 1 to 31: with 0 the left shift would be by 32 bits, which is undefined for this type.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

} // namespace

void secureZero(void* pointer, std::size_t length) noexcept
{
    if (pointer == nullptr || length == 0)
        return;
    // Writes through a volatile pointer count as observable, so they stay even when the buffer is
    // about to go out of scope.
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(pointer);
    for (std::size_t i = 0; i < length; ++i)
        p[i] = 0;
    // Tells the compiler the zeroed memory is still read.
    asm volatile("" : : "r"(pointer) : "memory");
}

void secureZero(std::string& text) noexcept
{
    if (text.capacity() > 0)
        secureZero(text.data(), text.capacity());
    text.clear();
}

// Differences are gathered with OR and the loop has no early exit, so the position of the first
// unequal byte does not show in the time. Length 0 gives true.
bool equalConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) noexcept
{
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < length; ++i)
        difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

Sha256::Sha256() noexcept
{
    std::memcpy(state, kInitial, sizeof state);
    std::memset(pending, 0, sizeof pending);
}

Sha256::~Sha256()
{
    secureZero(state, sizeof state);
    secureZero(pending, sizeof pending);
}

// Mixes exactly 64 bytes at p into the state. The words are read big-endian byte by byte, so
// neither the machine's byte order nor the alignment of p matters. All sums wrap modulo 2^32, as
// SHA-256 requires.
void Sha256::block(const std::uint8_t* p) noexcept
{
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
               (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    // Each further word depends on those 2, 7, 15 and 16 places before it, so the schedule is
    // filled in ascending order.
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds' result is added to the old state, not stored over it; this chains each block to
    // the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    // The schedule holds the key block's words when this hashes a MAC key.
    secureZero(w, sizeof w);
}

// Between calls pendingBytes stays below 64, which finish() relies on. With 60 bytes pending and
// 100 new ones, 4 complete the pending block, 64 are hashed straight from the input and 32 are
// kept.
void Sha256::update(const std::uint8_t* data, std::size_t length) noexcept
{
    if (data == nullptr || length == 0)
        return;
    totalBytes += length;
    if (pendingBytes > 0) {
        const std::size_t take = length < kBlockBytes - pendingBytes ? length : kBlockBytes - pendingBytes;
        std::memcpy(pending + pendingBytes, data, take);
        pendingBytes += take;
        data += take;
        length -= take;
        if (pendingBytes < kBlockBytes)
            return;
        block(pending);
        pendingBytes = 0;
    }
    for (; length >= kBlockBytes; data += kBlockBytes, length -= kBlockBytes)
        block(data);
    if (length > 0) {
        std::memcpy(pending, data, length);
        pendingBytes = length;
    }
}

// Pads with 0x80, zeros and the length in bits. For 90 bytes, 26 are pending: 0x80 goes to index
// 26, zeros follow, and 720 bits (0x02D0) end the block as 0x02, 0xD0.
void Sha256::finish(std::uint8_t out[kDigestBytes]) noexcept
{
    const std::uint64_t bits = totalBytes * 8;
    pending[pendingBytes++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes pending the marker makes 56 and it just
    // fits; with 56 or more the zeros fill this block and the length goes into another.
    if (pendingBytes > kBlockBytes - 8) {
        std::memset(pending + pendingBytes, 0, kBlockBytes - pendingBytes);
        block(pending);
        pendingBytes = 0;
    }
    std::memset(pending + pendingBytes, 0, kBlockBytes - 8 - pendingBytes);
    for (int i = 0; i < 8; ++i)
        pending[kBlockBytes - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    block(pending);
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    // The state is now zero, not the initial value, so another message needs a new Sha256 object.
    secureZero(state, sizeof state);
    secureZero(pending, sizeof pending);
    pendingBytes = 0;
    totalBytes = 0;
}

void sha256(const std::uint8_t* data, std::size_t length, std::uint8_t out[kDigestBytes]) noexcept
{
    Sha256 hash;
    hash.update(data, length);
    hash.finish(out);
}

// Hashes the message after the key block XORed with 0x36, then that digest after the key block
// XORed with 0x5c. A shorter key, or the 32-byte digest of a long one, is followed by the zeros
// keyBlock starts with; a key of exactly 64 bytes is used as it is.
void hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* message,
                std::size_t messageLength, std::uint8_t out[kDigestBytes]) noexcept
{
    std::uint8_t keyBlock[kBlockBytes] = {};
    if (keyLength > kBlockBytes)
        sha256(key, keyLength, keyBlock);
    else if (keyLength > 0)
        std::memcpy(keyBlock, key, keyLength);

    std::uint8_t pad[kBlockBytes];
    std::uint8_t inner[kDigestBytes];
    for (std::size_t i = 0; i < kBlockBytes; ++i)
        pad[i] = keyBlock[i] ^ 0x36;
    {
        Sha256 hash;
        hash.update(pad, kBlockBytes);
        hash.update(message, messageLength);
        hash.finish(inner);
    }
    for (std::size_t i = 0; i < kBlockBytes; ++i)
        pad[i] = keyBlock[i] ^ 0x5c;
    {
        Sha256 hash;
        hash.update(pad, kBlockBytes);
        hash.update(inner, kDigestBytes);
        hash.finish(out);
    }
    secureZero(keyBlock, sizeof keyBlock);
    secureZero(pad, sizeof pad);
    secureZero(inner, sizeof inner);
}

void makeChallenge(const std::uint8_t nonce[kNonceBytes], std::uint8_t out[kChallengeBytes]) noexcept
{
    std::memcpy(out, kChallengeMagic, kTagBytes);
    std::memcpy(out + kTagBytes, nonce, kNonceBytes);
}

void makeProof(const std::uint8_t secret[kSecretBytes], const std::uint8_t challenge[kChallengeBytes],
               std::uint16_t port, std::uint8_t out[kProofBytes]) noexcept
{
    // The port follows the challenge high byte first: 8080 (0x1F90) adds 0x1F, 0x90, making 26
    // bytes. Both sides must use the same order and port or the proofs differ.
    std::uint8_t message[kChallengeBytes + 2];
    std::memcpy(message, challenge, kChallengeBytes);
    message[kChallengeBytes] = static_cast<std::uint8_t>(port >> 8);
    message[kChallengeBytes + 1] = static_cast<std::uint8_t>(port & 0xFF);
    std::memcpy(out, kProofMagic, kTagBytes);
    hmacSha256(secret, kSecretBytes, message, sizeof message, out + kTagBytes);
    secureZero(message, sizeof message);
}

bool answerChallenge(const std::uint8_t* challenge, std::size_t length, const std::uint8_t* secret,
                     std::uint16_t port, std::uint8_t* out) noexcept
{
    if (length != kChallengeBytes || challenge == nullptr || secret == nullptr || out == nullptr)
        return false;
    if (!equalConstantTime(challenge, kChallengeMagic, kTagBytes))
        return false;
    makeProof(secret, challenge, port, out);
    return true;
}

// Restarts the reader from any state; the caller's proof is copied, so its buffer need not outlive
// the call.
void ProofReader::arm(const std::uint8_t expectedProof[kProofBytes]) noexcept
{
    std::memcpy(expected, expectedProof, kProofBytes);
    secureZero(receivedProof, sizeof receivedProof);
    count = 0;
    current = armed;
}

// Returns the state after the bytes are taken; once a verdict stands, further calls just repeat
// it. The bytes are already in the buffer when this runs, so the owner must itself write no more
// than 40 - received().
int ProofReader::commit(std::size_t n) noexcept
{
    if (current != armed)
        return current;
    // count never exceeds 40, so the subtraction cannot wrap. After 24 bytes, 16 more lead to the
    // comparison, while 17 fail.
    if (n == 0 || n > kProofBytes - count) {
        fail();
        return current;
    }
    count += n;
    if (count < kProofBytes)
        return armed;
    // The verdict is stored before wipe() clears both sides of the comparison.
    current = equalConstantTime(receivedProof, expected, kProofBytes) ? matched : failed;
    wipe();
    return current;
}

void ProofReader::fail() noexcept
{
    // A proof that has matched stays matched, even if the owner reports a failure later.
    if (current != matched)
        current = failed;
    wipe();
}

// Leaves count and current as they are, so state() and received() still answer afterwards.
void ProofReader::wipe() noexcept
{
    secureZero(expected, sizeof expected);
    secureZero(receivedProof, sizeof receivedProof);
}

} // namespace sonvale::net::loopproof
