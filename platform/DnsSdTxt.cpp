/*
 * Edits a TXT record directly in its wire bytes, with no parsed copy beside them. Setting and
 * removing both walk the length bytes from the front to locate an entry, then splice whole entries
 * in or out. The walk relies on each length byte matching its text, which setValue ensures as the
 * only code that adds bytes.
 */
#include "platform/DnsSdTxt.h"

#include "platform/DnsSd.h"

namespace sonvale::dnssd {

namespace {

// Finds the entry for `key`: offset of its length byte, or npos.
std::size_t findEntry(const std::vector<std::uint8_t>& wire, std::string_view key)
{
    std::size_t pos = 0;
    while (pos < wire.size()) {
        const std::size_t len = wire[pos];
        const std::string_view entry(reinterpret_cast<const char*>(wire.data() + pos + 1), len);
        const std::string_view entryKey = entry.substr(0, entry.find('='));
        if (entryKey == key)
            return pos;
        // The length byte does not count itself: "a=1" is stored as 3 plus three bytes, so the
        // next entry starts 4 further on.
        pos += 1 + len;
    }
    return std::string::npos;
}

} // namespace

std::int32_t TxtRecord::setValue(std::string_view key, std::string_view value)
{
    if (key.empty())
        return kBadParam;
    for (unsigned char c : key)
        if (c < 0x20 || c > 0x7E || c == '=')
            return kBadParam;
    const std::size_t entryLen = key.size() + 1 + value.size();
    // The length must fit one byte; checked before wire is touched, so a refused call leaves the
    // record unchanged.
    if (entryLen > 255)
        return kBadParam;

    std::vector<std::uint8_t> entry;
    entry.reserve(1 + entryLen);
    entry.push_back(static_cast<std::uint8_t>(entryLen));
    entry.insert(entry.end(), key.begin(), key.end());
    entry.push_back('=');
    entry.insert(entry.end(), value.begin(), value.end());

    const std::size_t at = findEntry(wire, key);
    if (at == std::string::npos) {
        wire.insert(wire.end(), entry.begin(), entry.end());
    } else {
        // Taken from the stored entry, since the old value may differ in length from the new one.
        const std::size_t oldLen = 1 + wire[at];
        wire.erase(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + oldLen));
        wire.insert(wire.begin() + static_cast<long>(at), entry.begin(), entry.end());
    }
    return kNoError;
}

bool TxtRecord::remove(std::string_view key)
{
    const std::size_t at = findEntry(wire, key);
    if (at == std::string::npos)
        return false;
    const std::size_t len = 1 + wire[at];
    wire.erase(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + len));
    return true;
}

} // namespace sonvale::dnssd
