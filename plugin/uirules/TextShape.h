#pragma once
// Text from outside the translations (stream names, announcements, notices)
// made ready for a font engine that neither reorders nor shapes: composed
// (NFC), Arabic letters in their joined presentation forms, and one line's
// right-to-left runs put into visual (left-to-right drawing) order.
// Pure; any thread.
#include <string>
#include <string_view>

namespace sonvale::uirules {

// One line of logical text in drawing order. Applying it twice reorders
// twice: callers shape the logical text once, right before measuring or
// drawing. Text the shaper cannot handle comes back composed but unshaped.
[[nodiscard]] std::u32string shapeLine(std::u32string_view logical);

// Whether `text` needs any of the steps (a fast path for Latin-only text).
[[nodiscard]] bool needsShaping(std::u32string_view text);

} // namespace sonvale::uirules
