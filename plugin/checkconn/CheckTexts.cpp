/*
 * Translates the check's English texts through an injected function and fills their placeholders,
 * falling back to the English where no translation comes back.
 */
#include "plugin/checkconn/CheckTexts.h"

namespace sonvale::checkconn {

std::string Translator::translate(const std::string& english) const
{
    if (!fn)
        return english;
    auto text = fn(english);
    return text.empty() ? english : text;
}

std::string shownDaw(const std::string& dawName, const Translator& tr)
{
    return dawName == kGenericDaw ? tr.translate(std::string(kGenericDaw)) : dawName;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    if (from.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // The search resumes in the source text after each hit, so "aaa" with "aa" replaced by "b"
    // gives "ba".
    for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
        out.append(text, at, hit - at);
        out.append(to);
        at = hit + from.size();
    }
    out.append(text, at, std::string::npos);
    return out;
}

} // namespace sonvale::checkconn
