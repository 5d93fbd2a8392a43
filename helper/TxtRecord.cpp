/*
 * Builds a TXT record in the caller's buffer, one entry per call, with recordLen carrying the end
 * position from one call to the next. Every check comes before the first write, so a caller can
 * drop a refused entry and go on with the same record.
 */
#include "helper/TxtRecord.h"

#include <cstring>

namespace sonvale::helper {

bool isAllowedTxtKey(const char* key, std::size_t keyLen)
{
    // The length picks the one key it could be.
    const char* candidate = nullptr;
    switch (keyLen) {
    case 5: candidate = "codec"; break;
    case 6: candidate = "hasPin"; break;
    case 8: candidate = "channels"; break;
    case 9: candidate = "sessionId"; break;
    case 10: candidate = "sampleRate"; break;
    default: return false;
    }
    // Both sides are exactly keyLen bytes here, so the key needs no terminator.
    return std::memcmp(key, candidate, keyLen) == 0;
}

const char* txtErrorText(TxtError error)
{
    switch (error) {
    case TxtError::Ok: return "";
    case TxtError::KeyNotAllowed: return "txt key not allowed";
    case TxtError::ValueTooLong: return "txt value too long";
    case TxtError::ValueNotPrintable: return "txt value not printable ASCII";
    case TxtError::RecordTooLong: return "txt record too long";
    }
    return "txt invalid";
}

TxtError appendTxtEntry(const char* key, std::size_t keyLen, const char* value, std::size_t valueLen,
    char* record, std::size_t& recordLen)
{
    if (!isAllowedTxtKey(key, keyLen))
        return TxtError::KeyNotAllowed;
    if (valueLen > kMaxTxtValueBytes)
        return TxtError::ValueTooLong;
    for (std::size_t i = 0; i < valueLen; ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        if (b < 0x20 || b > 0x7E)
            return TxtError::ValueNotPrintable;
    }
    // The first test keeps the subtraction from wrapping. With 390 bytes used, "codec" and "opus"
    // need 5 + 4 + 2 = 11 and are refused, as 10 are left.
    if (recordLen > kMaxTxtRecordBytes || keyLen + valueLen + 2 > kMaxTxtRecordBytes - recordLen)
        return TxtError::RecordTooLong;

    char* at = record + recordLen;
    // The length byte does not count itself: "codec=opus" stores 10. The largest is 10 + 1 + 64 =
    // 75, so it fits one byte.
    at[0] = static_cast<char>(keyLen + 1 + valueLen);
    std::memcpy(at + 1, key, keyLen);
    at[1 + keyLen] = '=';
    if (valueLen > 0)
        std::memcpy(at + 2 + keyLen, value, valueLen);
    recordLen += keyLen + valueLen + 2;
    return TxtError::Ok;
}

} // namespace sonvale::helper
