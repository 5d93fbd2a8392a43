#pragma once
// A calendar date in a locale's medium style (ICU), with an English fallback.
// Pure apart from the time zone; any thread.
#include <string>

namespace sonvale::uirules {

// "Mar 5, 2026" in local time; the month index is clamped to 0..11.
[[nodiscard]] std::string englishDate(long long secondsSince1970);
// A BCP 47 tag ("de", "pt-BR", "zh-Hans"; "tr_TR" is read as "tr-TR").
// Empty for a time of 0 or less; the English fallback when ICU cannot format.
[[nodiscard]] std::string mediumDate(long long secondsSince1970, const std::string& localeTag);

} // namespace sonvale::uirules
