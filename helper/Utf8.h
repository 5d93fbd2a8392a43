#pragma once
// Well-formed UTF-8, as both deliverables judge names and text they advertise.
//
// A sequence is well formed when its lead byte announces 1 to 4 bytes, all of
// them fit in the buffer, every following byte is a continuation byte, and the
// code point is neither overlong, above U+10FFFF, a surrogate nor a C1 control
// (U+0080..U+009F). Bytes below 0x80, control bytes included, are sequences
// of one byte here; only the service-name sanitiser drops those.
//
// Pure functions over byte buffers (not NUL-terminated); no allocation.
#include <cstddef>

namespace sonvale::helper {

// Length 1 to 4 of the well-formed sequence that starts at `pos`, or 0.
// `pos` must be below `len`; a position at or past the end gives 0.
std::size_t utf8SeqLen(const char* bytes, std::size_t len, std::size_t pos);

// True when the whole buffer is well-formed UTF-8; true for an empty buffer.
bool isValidUtf8(const char* bytes, std::size_t len);

} // namespace sonvale::helper
