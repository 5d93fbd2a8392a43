#pragma once
// The user's locale as the process environment gives it, read without
// setlocale (the process belongs to the host): the first non-empty of
// LC_ALL, LC_MESSAGES and LANG, as POSIX orders them for messages.
//
// A value "language[_REGION][.codeset][@modifier]" gives, for example,
// "de_DE.UTF-8" -> displayLanguage "de-DE", language "de", region "DE";
// "zh_TW" -> "zh-TW"; "sr_RS@latin" -> "sr-Latn-RS". "C", "POSIX" and
// values that are not a language code give empty fields (no preference).
// Thread: any.
#include <string>

namespace sonvale::platform {

struct SystemLocale {
    std::string displayLanguage; // BCP 47 style: language, optional script, optional region
    std::string language;        // lower case, as given
    std::string region;          // upper case, or empty
};

// Parses one locale value, e.g. "pt_BR.UTF-8".
[[nodiscard]] SystemLocale parseLocaleValue(const std::string& value);

// Reads the environment and parses the value that applies.
[[nodiscard]] SystemLocale systemLocale();

} // namespace sonvale::platform
