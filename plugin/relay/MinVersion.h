#pragma once
// The minimum plug-in version the relay may ask for in session_created.
// Thread: any; pure.
#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::minversion {

// A dotted numeric version ("1.0.22"): one or more parts of 1 to 6 digits.
struct Version {
    bool valid = false;
    std::vector<int> parts;
    // Part by part; a missing part counts as 0 ("1.2" == "1.2.0").
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return std::is_eq(*this <=> other); }
};

// Never throws; an unusable text gives a Version whose `valid` is false.
Version parse(std::string_view text);

struct Requirement {
    std::string minVersion;     // empty: none
    std::int64_t cutoffUnix = 0; // Unix seconds; 0: none
};

// "min_plugin_version" counts only as a string that parses; then
// "min_plugin_version_cutoff" only as an integer above 0. Anything else gives
// an empty requirement. Never throws.
Requirement fromJson(const nlohmann::json& message);

} // namespace sonvale::minversion
