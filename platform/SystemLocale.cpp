/*
 * Turns a locale string from the environment into a lower-case language, an upper-case region and
 * a hyphenated tag. systemLocale picks the value and hands it to parseLocaleValue, which cuts it
 * apart, checks the pieces with the small helpers and joins the tag. Nothing is cached, so each
 * call reads the environment again.
 */
#include "platform/SystemLocale.h"

#include <cctype>
#include <cstdlib>

namespace sonvale::platform {
namespace {

bool allAlpha(const std::string& s)
{
    // Taken as unsigned char because std::isalpha is undefined for negative values other than EOF.
    for (unsigned char c : s)
        if (!std::isalpha(c))
            return false;
    return !s.empty();
}

bool allDigits(const std::string& s)
{
    for (unsigned char c : s)
        if (!std::isdigit(c))
            return false;
    return !s.empty();
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The script subtag glibc locales spell as a modifier.
std::string scriptForModifier(const std::string& modifier)
{
    const auto m = lower(modifier);
    if (m == "latin")
        return "Latn";
    if (m == "cyrillic")
        return "Cyrl";
    if (m == "devanagari")
        return "Deva";
    return {};
}

} // namespace

SystemLocale parseLocaleValue(const std::string& value)
{
    std::string rest = value;
    std::string modifier;
    // The modifier must go before the codeset: "sr_RS.UTF-8@latin" becomes "sr_RS.UTF-8", then
    // "sr_RS". Cutting at the dot first would lose "latin".
    if (auto at = rest.find('@'); at != std::string::npos) {
        modifier = rest.substr(at + 1);
        rest.resize(at);
    }
    if (auto dot = rest.find('.'); dot != std::string::npos)
        rest.resize(dot);

    std::string language = rest;
    std::string region;
    if (auto sep = rest.find_first_of("_-"); sep != std::string::npos) {
        language = rest.substr(0, sep);
        region = rest.substr(sep + 1);
    }

    SystemLocale out;
    language = lower(language);
    if (language.size() < 2 || language.size() > 3 || !allAlpha(language))
        return out; // "C", "POSIX", empty or malformed: no preference
    // A malformed region is dropped but the language stands: "es_419" keeps "419", while
    // "zh_Hant_TW" splits into "zh" and "Hant_TW" and ends as plain "zh".
    if (!((region.size() == 2 && allAlpha(region)) || (region.size() == 3 && allDigits(region))))
        region.clear();

    out.language = language;
    out.region = upper(region);
    out.displayLanguage = language;
    if (auto script = scriptForModifier(modifier); !script.empty())
        out.displayLanguage += "-" + script;
    if (!out.region.empty())
        out.displayLanguage += "-" + out.region;
    return out;
}

SystemLocale systemLocale()
{
    // A non-empty value ends the search even when it parses to nothing: LC_ALL=C hides LANG=de_DE.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
        if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0')
            return parseLocaleValue(v);
    return {};
}

} // namespace sonvale::platform
