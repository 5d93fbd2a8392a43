/*
 * Trims a code at both ends and appends it to the short-link base, giving an empty string rather
 * than a link without a code.
 */
#include "plugin/uirules/ShareLink.h"

#include "plugin/product/ProductSettings.h"

namespace sonvale::uirules {

std::string trimmedCode(std::string_view code)
{
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = code.find_first_not_of(space);
    // Without this return substr would throw for an all-blank code, as first is npos.
    if (first == std::string_view::npos)
        return {};
    const auto last = code.find_last_not_of(space);
    return std::string(code.substr(first, last - first + 1));
}

std::string shareLinkFor(std::string_view code)
{
    const auto trimmed = trimmedCode(code);
    if (trimmed.empty())
        return {};
    return std::string(product::kShortLinkBase) + "/s/" + trimmed;
}

} // namespace sonvale::uirules
