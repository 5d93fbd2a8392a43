/*
 * Formats a time as a local date, through ICU for the given locale. When ICU cannot deliver a
 * locale, a formatter or a text, englishDate takes over, which needs no locale data.
 */
#include "plugin/uirules/MediumDate.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace sonvale::uirules {

std::string englishDate(long long secondsSince1970)
{
    static const char* const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const auto t = static_cast<std::time_t>(secondsSince1970);
    std::tm local {};
    // localtime_r fills the caller's own struct, so threads do not share a buffer; a null result
    // gives an empty string.
    if (localtime_r(&t, &local) == nullptr)
        return {};
    const int month = std::clamp(local.tm_mon, 0, 11);
    return std::string(kMonths[month]) + " " + std::to_string(local.tm_mday) + ", " + std::to_string(local.tm_year + 1900);
}

std::string mediumDate(long long secondsSince1970, const std::string& localeTag)
{
    if (secondsSince1970 <= 0)
        return {};
    std::string tag = localeTag;
    std::replace(tag.begin(), tag.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    const auto locale = icu::Locale::forLanguageTag(tag, status);
    // forLanguageTag reports failure through status and does not throw, so it must be checked
    // before the locale is used.
    if (U_FAILURE(status) || tag.empty() || locale.isBogus())
        return englishDate(secondsSince1970);
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    if (format == nullptr)
        return englishDate(secondsSince1970);
    icu::UnicodeString text;
    // UDate counts milliseconds, so 86400 seconds become 86400000.0.
    format->format(static_cast<UDate>(secondsSince1970) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out.empty() ? englishDate(secondsSince1970) : out;
}

} // namespace sonvale::uirules
