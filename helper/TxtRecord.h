#pragma once
// TXT records of the `_sonvale._tcp` service, built entry by entry.
//
// Only five keys may be advertised ("codec", "hasPin", "channels",
// "sessionId", "sampleRate", compared byte for byte). Values are at most 64
// bytes of printable ASCII (0x20..0x7E); a whole record is at most 400 bytes
// in DNS wire form: each entry is one length-prefixed "key=value" string.
//
// Pure; no allocation: the caller owns the 400-byte record buffer.
#include <cstddef>
#include <cstdint>

namespace sonvale::helper {

inline constexpr std::size_t kMaxTxtValueBytes = 64;
inline constexpr std::size_t kMaxTxtRecordBytes = 400;

enum class TxtError : std::uint8_t {
    Ok = 0,
    KeyNotAllowed = 1,
    ValueTooLong = 2,
    ValueNotPrintable = 3,
    RecordTooLong = 4,
};

bool isAllowedTxtKey(const char* key, std::size_t keyLen);

// A static NUL-terminated text: empty for Ok, "txt invalid" for a value
// outside the enumeration.
const char* txtErrorText(TxtError error);

// Appends "key=value" at `recordLen` in `record` (at least kMaxTxtRecordBytes
// bytes) and grows `recordLen` by keyLen + valueLen + 2. Checks the key, the
// value's length, its bytes and the record's length, in that order; on the
// first failure nothing is written and `recordLen` stays as it was.
TxtError appendTxtEntry(const char* key, std::size_t keyLen, const char* value, std::size_t valueLen,
    char* record, std::size_t& recordLen);

} // namespace sonvale::helper
