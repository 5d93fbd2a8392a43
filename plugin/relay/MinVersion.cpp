/*
 * Parses dotted versions, orders them, and reads the relay's minimum-version demand from a
 * message. fromJson uses parse only as a test and keeps the original text, so a caller that wants
 * to compare has to parse it again. Ordering looks at the parts alone, so check `valid` first: a
 * failed parse has no parts and equals "0".
 */
#include "plugin/relay/MinVersion.h"

#include <algorithm>
#include <limits>

namespace sonvale::minversion {

std::strong_ordering Version::operator<=>(const Version& other) const
{
    const std::size_t n = std::max(parts.size(), other.parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int a = i < parts.size() ? parts[i] : 0;
        const int b = i < other.parts.size() ? other.parts[i] : 0;
        if (a != b)
            return a <=> b;
    }
    return std::strong_ordering::equal;
}

Version parse(std::string_view text)
{
    Version v;
    for (;;) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // The six-digit limit keeps a part at 999999 or less, so the sum below cannot overflow an
        // int. The empty test rejects "", "1..2" and "1.", whose last part is empty.
        if (part.empty() || part.size() > 6 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {};
        int value = 0;
        for (char c : part)
            value = value * 10 + (c - '0');
        v.parts.push_back(value);
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    v.valid = true;
    return v;
}

Requirement fromJson(const nlohmann::json& message)
{
    Requirement r;
    if (!message.is_object())
        return r;
    const auto version = message.find("min_plugin_version");
    if (version == message.end() || !version->is_string() || !parse(version->get_ref<const std::string&>()).valid)
        return r;
    r.minVersion = version->get<std::string>();
    const auto cutoff = message.find("min_plugin_version_cutoff");
    if (cutoff != message.end()) {
        if (cutoff->is_number_unsigned()) {
            const auto value = cutoff->get<std::uint64_t>();
            // Clamped before the cast, since an unsigned value above the signed maximum would not
            // fit.
            r.cutoffUnix = static_cast<std::int64_t>(
                std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
        } else if (cutoff->is_number_integer() && cutoff->get<std::int64_t>() > 0) {
            r.cutoffUnix = cutoff->get<std::int64_t>();
        }
    }
    return r;
}

} // namespace sonvale::minversion
