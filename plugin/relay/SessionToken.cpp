/*
 * Makes session tokens from a random source and decides whether an offered token may replace the
 * current one. Creation is all or nothing: a failed open or a short source yields no token, never
 * a partial one.
 */
#include "plugin/relay/SessionToken.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sonvale::relaysession {

namespace {

// read may deliver less than asked or be interrupted by a signal, so it loops until the buffer is
// full. End of file counts as failure.
bool readAll(int fd, unsigned char* out, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::read(fd, out, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

std::optional<std::string> makeSessionTokenFrom(const char* randomSourcePath)
{
    const int fd = ::open(randomSourcePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // 16 bytes, each giving two hexadecimal digits, make the 32 characters.
    unsigned char bytes[4 * sizeof(std::uint32_t)];
    const bool ok = readAll(fd, bytes, sizeof bytes);
    ::close(fd);
    if (!ok)
        return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(32);
    for (int w = 0; w < 4; ++w) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes + w * sizeof word, sizeof word);
        // The word 0x12345678 is written as "87654321".
        for (int nibble = 0; nibble < 8; ++nibble)
            token += kDigits[(word >> (4 * nibble)) & 0xf]; // least significant group first
    }
    return token;
}

std::optional<std::string> makeSessionToken() { return makeSessionTokenFrom("/dev/urandom"); }

bool adoptsToken(const std::string& offered, const std::string& current)
{
    if (offered == current || offered.empty() || offered.size() > 128)
        return false;
    std::size_t hexDigits = 0;
    for (char c : offered) {
        if (isHex(c))
            ++hexDigits;
        else if (c != '-')
            return false;
    }
    // Dashes are allowed but not counted: a 36-character UUID has 32 digits and passes, while 31
    // digits with dashes do not.
    return hexDigits >= 32;
}

} // namespace sonvale::relaysession
