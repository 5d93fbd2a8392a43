#pragma once
// The DNS-SD instance name of a stream, made safe to advertise.
//
// Control bytes (below 0x20, and 0x7F) and bytes that do not start a
// well-formed UTF-8 sequence are dropped one at a time; whole sequences are
// copied while the name stays within 63 bytes, and the walk stops at the
// first one that does not fit (never a partial character, nothing shorter
// appended after it). Leading and trailing ASCII spaces are then trimmed; a
// name left empty or all spaces becomes "Sonvale".
//
// Pure; no allocation. The output is not NUL-terminated.
#include <cstddef>

namespace sonvale::helper {

inline constexpr std::size_t kMaxServiceNameBytes = 63;
inline constexpr char kFallbackServiceName[] = "Sonvale";
inline constexpr std::size_t kFallbackServiceNameBytes = sizeof(kFallbackServiceName) - 1;

// The length of the sequence at `pos` that the name keeps, or 0 when the
// byte there is dropped (a control byte, or one that starts no well-formed
// sequence).
std::size_t keptSequenceLen(const char* bytes, std::size_t len, std::size_t pos);

// Writes the sanitised name into `out` (at least kMaxServiceNameBytes bytes)
// and returns its length, 1 to 63.
std::size_t sanitizeServiceName(const char* bytes, std::size_t len, char* out);

} // namespace sonvale::helper
