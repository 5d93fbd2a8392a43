/*
 * Turns message text into a JSON object and reads single fields from it. Absence and a wrong type
 * are kept apart: absence yields the fallback or nothing, while a wrong type throws FieldTypeError
 * for the caller to catch.
 */
#include "plugin/relay/RelayFields.h"

#include <cmath>
#include <limits>

namespace sonvale::relaymsg {

std::optional<nlohmann::json> parseObject(std::string_view text)
{
    try {
        // With exceptions switched off, a syntax error comes back as a discarded value instead of
        // a throw.
        nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string stringField(const nlohmann::json& message, const char* key, const std::string& fallback)
{
    return optionalString(message, key).value_or(fallback);
}

std::optional<std::string> optionalString(const nlohmann::json& message, const char* key)
{
    const auto it = message.find(key);
    if (it == message.end())
        return std::nullopt;
    if (!it->is_string())
        throw FieldTypeError(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

std::int64_t integerField(const nlohmann::json& message, const char* key, std::int64_t fallback)
{
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const auto it = message.find(key);
    if (it == message.end())
        return fallback;
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values, and a large one has to saturate here.
    if (it->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMax));
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double cut = std::trunc(it->get<double>());
        // Written as a negation so that NaN, which fails every comparison, lands here too and
        // gives kMin. The bound lies just under 2^63, which keeps the final cast defined: 1e30
        // gives kMax, -3.7 gives -3.
        if (!(cut < 9.2e18))
            return cut > 0 ? kMax : kMin; // too large either way, or not a number
        if (cut < -9.2e18)
            return kMin;
        return static_cast<std::int64_t>(cut);
    }
    if (it->is_boolean())
        return it->get<bool>() ? 1 : 0;
    throw FieldTypeError(std::string("\"") + key + "\" is not a number");
}

} // namespace sonvale::relaymsg
