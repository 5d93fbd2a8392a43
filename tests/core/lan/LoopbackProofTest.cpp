// The loopback proof's own SHA-256 and HMAC against published vectors and
// OpenSSL, the golden proof, the refusals of answerChallenge and the states
// of ProofReader.
#include "core/lan/LoopbackProof.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace sonvale::net::loopproof {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the characters without a closing NUL, so "abc" gives three bytes and "" gives none.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writes two digits for each byte, high half first, so byte i sits at characters 2i and 2i + 1.
// The golden test uses this to skip the tag and compare MACs byte by byte.
std::string hex(const std::uint8_t* data, std::size_t length)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 0x0F]);
    }
    return out;
}

// Hashes the data in one call. The tests that feed an `Sha256` object piece by piece compare
// against the same kind of hex string.
std::string ourSha(const Bytes& data)
{
    std::uint8_t out[kDigestBytes];
    sha256(data.data(), data.size(), out);
    return hex(out, sizeof out);
}

std::string ourHmac(const Bytes& key, const Bytes& message)
{
    std::uint8_t out[kDigestBytes];
    hmacSha256(key.data(), key.size(), message.data(), message.size(), out);
    return hex(out, sizeof out);
}

// The reference side of the random comparison. The hex covers the length OpenSSL reports, so a
// difference in digest size would show as well.
std::string opensslSha(const Bytes& data)
{
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr), 1);
    return hex(out, length);
}

std::string opensslHmac(const Bytes& key, const Bytes& message)
{
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // OpenSSL refuses a null key pointer even for an empty key.
    static const std::uint8_t kNothing = 0;
    EXPECT_NE(HMAC(EVP_sha256(), key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()), message.data(),
                   message.size(), out, &length),
              nullptr);
    return hex(out, length);
}

// The 56-character message is the interesting one: with the 0x80 byte and the eight-byte length it
// needs 65 bytes, one more than a block, so the padding spills into a second block.
TEST(LoopbackProofHash, Fips180KnownAnswers)
{
    struct Case {
        std::string message;
        std::string digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ourSha(bytesOf(c.message)), c.digest) << '"' << c.message << '"';
    // One million 'a', fed in uneven pieces.
    Sha256 hash;
    // 997 is not a multiple of the 64-byte block, so the pieces cut the blocks at changing places
    // and the object has to carry leftovers from one call to the next.
    const Bytes piece(997, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
        // The last piece is shorter: 1003 full pieces make 999991 bytes, which leaves 9.
        const std::size_t n = std::min(left, piece.size());
        hash.update(piece.data(), n);
        left -= n;
    }
    std::uint8_t out[kDigestBytes];
    hash.finish(out);
    EXPECT_EQ(hex(out, sizeof out), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(LoopbackProofHash, Rfc4231KnownAnswers)
{
    // The key for case 4, the bytes 1 to 25 in order.
    Bytes key4;
    for (std::uint8_t b = 1; b <= 25; ++b)
        key4.push_back(b);
    struct Case {
        const char* name;
        Bytes key;
        Bytes message;
        std::string mac; // a prefix when the RFC gives a truncated one
    };
    const Case cases[] = {
        {"1", Bytes(20, 0x0b), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", Bytes(20, 0x0c), bytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6 (131-byte key)", Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7 (131-byte key, long data)", Bytes(131, 0xaa),
         bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                 "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // Compares only as many digits as the row supplies. Case 5 gives 32 digits, the first 16 bytes
    // of the MAC. The 131-byte keys are longer than a block and so are hashed before use.
    for (const auto& c : cases)
        EXPECT_EQ(ourHmac(c.key, c.message).substr(0, c.mac.size()), c.mac) << "case " << c.name;
}

TEST(LoopbackProofHash, RandomInputsMatchOpenSsl)
{
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(20261216);
    // Lengths around the block edges, where padding goes wrong.
    const std::size_t edges[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000};
    auto randomBytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        return b;
    };
    // With 55 bytes the padding just fits, 55 + 1 + 8 = 64; with 56 it needs another block. The
    // same edge returns one block later at 119 and 120.
    for (std::size_t n : edges) {
        const Bytes data = randomBytes(n);
        EXPECT_EQ(ourSha(data), opensslSha(data)) << n << " bytes";
        // The key length follows the data length, which takes keys across the 64-byte block edge
        // as well. For 1000 bytes it is 1000 % 200 = 0, an empty key.
        const Bytes key = randomBytes(n % 200);
        EXPECT_EQ(ourHmac(key, data), opensslHmac(key, data)) << n << " bytes, key " << key.size();
    }
    for (int i = 0; i < 300; ++i) {
        const Bytes data = randomBytes(random() % 700);
        const Bytes key = randomBytes(random() % 160);
        // `ASSERT` stops at the first mismatch, so one broken case does not print hundreds of
        // failures.
        ASSERT_EQ(ourSha(data), opensslSha(data)) << data.size() << " bytes";
        ASSERT_EQ(ourHmac(key, data), opensslHmac(key, data)) << data.size() << " bytes, key " << key.size();
        // Fed in random pieces, the hash object gives the same digest.
        Sha256 hash;
        std::size_t at = 0;
        while (at < data.size()) {
            // A piece may have length 0, so empty updates are tried too. They leave `at` where it
            // was, and the loop simply draws again.
            const std::size_t n = std::min<std::size_t>(data.size() - at, random() % 130);
            hash.update(data.data() + at, n);
            at += n;
        }
        std::uint8_t out[kDigestBytes];
        hash.finish(out);
        ASSERT_EQ(hex(out, sizeof out), opensslSha(data));
    }
}

TEST(LoopbackProofHash, EqualConstantTimeAndSecureZero)
{
    const std::uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t b[8];
    std::memcpy(b, a, sizeof b);
    EXPECT_TRUE(equalConstantTime(a, b, 8));
    // With a length of zero there is nothing that could differ, so the answer is true.
    EXPECT_TRUE(equalConstantTime(a, b, 0));
    // Flips the top bit of one byte at a time and puts it back, so each position is shown to count
    // on its own. A comparison that skipped a byte would pass at that index.
    for (int i = 0; i < 8; ++i) {
        b[i] ^= 0x80;
        EXPECT_FALSE(equalConstantTime(a, b, 8)) << "byte " << i;
        b[i] ^= 0x80;
    }
    secureZero(b, sizeof b);
    EXPECT_EQ(Bytes(b, b + 8), Bytes(8, 0));
    secureZero(nullptr, 4); // nothing to do, no crash
}

// Fixed inputs for the golden values: the secret counts up from 0 and the nonce runs from a0 to
// af. The challenge is built by `makeChallenge`, so the known hex below checks that function too.
struct Golden {
    std::array<std::uint8_t, kSecretBytes> secret{};
    std::array<std::uint8_t, kNonceBytes> nonce{};
    std::array<std::uint8_t, kChallengeBytes> challenge{};
    Golden()
    {
        for (std::size_t i = 0; i < secret.size(); ++i)
            secret[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < nonce.size(); ++i)
            nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
        makeChallenge(nonce.data(), challenge.data());
    }
    std::string proofFor(std::uint16_t port, const std::array<std::uint8_t, kChallengeBytes>& c) const
    {
        // Zeroed first, so a refused challenge yields a string of zeros instead of leftover stack
        // bytes.
        std::uint8_t out[kProofBytes] = {};
        EXPECT_TRUE(answerChallenge(c.data(), c.size(), secret.data(), port, out));
        return hex(out, sizeof out);
    }
};

TEST(LoopbackProof, GoldenProof)
{
    const Golden g;
    // The first 16 digits are the tag and the rest is the nonce unchanged. The tag in a proof
    // differs from this one in its last byte, 50 instead of 43, so the two kinds of message cannot
    // be confused.
    EXPECT_EQ(hex(g.challenge.data(), g.challenge.size()), "534f4e4e45543143a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // "SONNET1P" + HMAC-SHA-256(secret, challenge || port big-endian).
    EXPECT_EQ(g.proofFor(50000, g.challenge),
              "534f4e4e4554315010449c73545688fa5a74478158a3c6158b9cdb9a1dfc784ecfbec2fc4e639c6c");
    // Only the port's low byte differs.
    EXPECT_EQ(g.proofFor(50001, g.challenge),
              "534f4e4e45543150611c7d4f0df285044606af53c6203635a87b625062531e28fc5b2a11888a2437");

    // `makeProof` does no checking of its own and returns nothing. For a well-formed challenge it
    // has to write the same 40 bytes as `answerChallenge`.
    std::uint8_t made[kProofBytes];
    makeProof(g.secret.data(), g.challenge.data(), 50000, made);
    EXPECT_EQ(hex(made, sizeof made), g.proofFor(50000, g.challenge));

    // The high byte of the port counts as well, and so does every nonce bit.
    EXPECT_NE(g.proofFor(50000 ^ 0x0100, g.challenge), g.proofFor(50000, g.challenge));
    auto other = g.challenge;
    // The lowest bit of the last nonce byte, the smallest possible change at the far end of the
    // challenge.
    other[23] ^= 0x01;
    const std::string a = g.proofFor(50000, g.challenge), b = g.proofFor(50000, other);
    EXPECT_EQ(a.substr(0, 16), b.substr(0, 16)); // the tag
    // Steps through the 32 MAC bytes two digits at a time. By chance about 32 / 256, or 0.125, of
    // them agree, so a limit of 6 leaves ample room while a MAC that ignored the change would give
    // 32.
    int sameBytes = 0;
    for (std::size_t i = 16; i < a.size(); i += 2)
        sameBytes += a.substr(i, 2) == b.substr(i, 2);
    EXPECT_LT(sameBytes, 6) << "unrelated MACs share about one byte in 256";
}

TEST(LoopbackProof, AnswerChallengeRefusals)
{
    const Golden g;
    // The first 24 bytes are a good challenge, so the length alone is what gets this one refused.
    std::uint8_t longer[25] = {};
    std::memcpy(longer, g.challenge.data(), 24);
    struct Case {
        const char* name;
        const std::uint8_t* challenge;
        std::size_t length;
        const std::uint8_t* secret;
    };
    // Filled completely before any case takes a pointer into it. The arrays live inside the
    // vector, so adding another could move them and leave earlier pointers dangling.
    std::vector<std::array<std::uint8_t, kChallengeBytes>> badTags;
    for (std::size_t i = 0; i < kTagBytes; ++i) {
        badTags.push_back(g.challenge);
        // Each copy has one wrong tag byte, at a different place each time, so all eight positions
        // are shown to be checked.
        badTags.back()[i] ^= 0x20;
    }
    std::vector<Case> cases = {
        {"23 bytes", g.challenge.data(), 23, g.secret.data()},
        {"25 bytes", longer, 25, g.secret.data()},
        {"no challenge", nullptr, 24, g.secret.data()},
        {"no secret", g.challenge.data(), 24, nullptr},
    };
    // Bound by reference so that `data()` points into the vector. A copy would be gone after each
    // round.
    for (const auto& bad : badTags)
        cases.push_back({"tag byte differs", bad.data(), 24, g.secret.data()});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::uint8_t out[kProofBytes];
        // Fills the output with a pattern, so the check below can tell an untouched buffer from
        // one that was written to or cleared.
        std::memset(out, 0xEE, sizeof out);
        // The index is printed because the bad-tag rows all share one name.
        EXPECT_FALSE(answerChallenge(cases[i].challenge, cases[i].length, cases[i].secret, 50000, out))
            << cases[i].name << " #" << i;
        EXPECT_EQ(Bytes(out, out + kProofBytes), Bytes(kProofBytes, 0xEE)) << "nothing written: " << cases[i].name;
    }
}

TEST(LoopbackProofReader, States)
{
    const Golden g;
    std::uint8_t proof[kProofBytes];
    makeProof(g.secret.data(), g.challenge.data(), 50000, proof);
    // Works as a socket reader would: the bytes go straight into the reader's buffer behind those
    // already received, and `commit` then reports how many arrived.
    auto deliver = [&](ProofReader& reader, const std::uint8_t* bytes, std::size_t n) {
        std::memcpy(reader.receiveArea() + reader.received(), bytes, n);
        return reader.commit(n);
    };
    // After a verdict both the expected proof and the received bytes must be zero, so neither
    // stays in memory. The cast is needed only because `receiveArea` is not const.
    auto wiped = [](const ProofReader& r) {
        return Bytes(r.expectedArea(), r.expectedArea() + kProofBytes) == Bytes(kProofBytes, 0) &&
               Bytes(const_cast<ProofReader&>(r).receiveArea(),
                     const_cast<ProofReader&>(r).receiveArea() + kProofBytes) == Bytes(kProofBytes, 0);
    };

    ProofReader idle;
    EXPECT_EQ(idle.state(), ProofReader::idle);
    // Without an armed proof there is nothing to compare with, so arriving bytes do not change the
    // state.
    EXPECT_EQ(idle.commit(5), ProofReader::idle);

    ProofReader good;
    good.arm(proof);
    EXPECT_EQ(good.state(), ProofReader::armed);
    // The pieces of 1, 15 and 24 bytes add up to 40. The reader stays armed until the last one, so
    // a match is never reported on a partial proof.
    EXPECT_EQ(deliver(good, proof, 1), ProofReader::armed);
    EXPECT_EQ(deliver(good, proof + 1, 15), ProofReader::armed);
    EXPECT_EQ(deliver(good, proof + 16, 24), ProofReader::matched);
    EXPECT_TRUE(wiped(good));
    good.fail(); // a verdict of matched stays
    EXPECT_EQ(good.state(), ProofReader::matched);
    // Bytes that arrive after the verdict do not overturn it.
    EXPECT_EQ(good.commit(1), ProofReader::matched);

    std::uint8_t wrong[kProofBytes];
    std::memcpy(wrong, proof, sizeof wrong);
    // One bit of the last byte, so a comparison that ended early would still call this a match.
    wrong[39] ^= 1;
    ProofReader mismatch;
    mismatch.arm(proof);
    EXPECT_EQ(deliver(mismatch, wrong, 40), ProofReader::failed);
    EXPECT_TRUE(wiped(mismatch));

    ProofReader empty;
    empty.arm(proof);
    // A socket read of zero bytes means that the peer closed, so an empty commit ends in failure
    // instead of waiting for more.
    EXPECT_EQ(empty.commit(0), ProofReader::failed);
    EXPECT_TRUE(wiped(empty));

    ProofReader tooMuch;
    tooMuch.arm(proof);
    EXPECT_EQ(deliver(tooMuch, proof, 30), ProofReader::armed);
    // 30 + 11 = 41, one more than a proof holds. The excess fails at once, even though the 30
    // bytes before it were right.
    EXPECT_EQ(tooMuch.commit(11), ProofReader::failed);
    EXPECT_TRUE(wiped(tooMuch));

    // Armed again after a verdict, it reads a fresh proof.
    tooMuch.arm(proof);
    // Arming must also set the received count back to zero. Otherwise `deliver` would place these
    // 40 bytes behind the old ones.
    EXPECT_EQ(deliver(tooMuch, proof, 40), ProofReader::matched);
}

} // namespace
} // namespace sonvale::net::loopproof
