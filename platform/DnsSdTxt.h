#pragma once
// Builds a TXT record in DNS wire form (one length byte, then "key=value",
// per entry), in place of the system's TXT record functions. Setting a key
// that is present replaces its entry in place; new keys are appended.
// Thread: any (a plain value).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::dnssd {

class TxtRecord {
public:
    // kNoError, or kBadParam for an empty key, a key with '=' or bytes
    // outside printable ASCII, or an entry ("key=value") over 255 bytes.
    std::int32_t setValue(std::string_view key, std::string_view value);
    // Removes the key; false when it was absent.
    bool remove(std::string_view key);

    const std::vector<std::uint8_t>& bytes() const { return wire; }
    std::size_t size() const { return wire.size(); }

private:
    std::vector<std::uint8_t> wire;
};

} // namespace sonvale::dnssd
