#pragma once
// Reads an integer the way hand-edited settings and environment values need:
// leading spaces, an optional sign, then digits; anything after them is
// ignored. Values beyond the int range saturate instead of overflowing;
// text without digits gives 0. Thread: any.
#include <string_view>

namespace sonvale {

[[nodiscard]] int parseLeadingInt(std::string_view text);

} // namespace sonvale
