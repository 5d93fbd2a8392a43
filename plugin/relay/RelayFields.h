#pragma once
// Lenient reading of one field of a relay message. A missing field gives the
// fallback; a field present with a JSON type that cannot be read as the one
// asked for throws FieldTypeError, which ends the handling of that message.
// Thread: any; pure.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sonvale::relaymsg {

struct FieldTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The object in a text message, or nothing (not JSON, not an object).
// Never throws.
std::optional<nlohmann::json> parseObject(std::string_view text);

// A string; anything else present throws.
std::string stringField(const nlohmann::json& message, const char* key, const std::string& fallback);

// An integer; a number with a fraction is cut toward zero (saturating), a
// boolean counts as 0 or 1, anything else present (string, object, array,
// null) throws.
std::int64_t integerField(const nlohmann::json& message, const char* key, std::int64_t fallback);

// A string when present; absent gives nothing; another type throws.
std::optional<std::string> optionalString(const nlohmann::json& message, const char* key);

} // namespace sonvale::relaymsg
