#pragma once
// Upper-casing with a fixed table for the shipped languages' scripts (Latin-1,
// Latin Extended-A, Greek, Cyrillic), Turkish dotted I included, so headers
// look the same on every platform. Pure; any thread.
#include <string>
#include <string_view>

namespace sonvale::uirules {

// "tr", "tr-..." or "tr_..." in any letter case.
[[nodiscard]] bool usesTurkishCasing(std::string_view languageTag);
[[nodiscard]] char32_t upperCodePoint(char32_t c, bool turkish);
// UTF-8 in, UTF-8 out; a malformed sequence becomes U+FFFD.
[[nodiscard]] std::string upperCaseUtf8(std::string_view text, bool turkish);

} // namespace sonvale::uirules
