/*
 * Turns a relay message about refused listeners into a Refusal with every number in range. Only a
 * wrong "type" makes parse return nothing; another field that is missing or has the wrong type
 * falls back to a default. reasonFromId and reasonName translate between the relay's words and the
 * numeric ids, and their two tables must agree.
 */
#include "plugin/relay/ListenerRefused.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace sonvale::listenerrefused {

int reasonFromId(const std::string& reason)
{
    // The ids are not consecutive: 1 and 5 are never produced. All stay below 8, the size of
    // Summary::perReason.
    static constexpr std::array<std::pair<std::string_view, int>, 5> kReasons{{
        {"session_full", 0}, {"network_full", 2}, {"rate_limited", 3}, {"relay_busy", 4}, {"pin_failed", 6}}};
    for (const auto& [word, id] : kReasons)
        if (reason == word)
            return id;
    return 7;
}

const char* reasonName(int reasonId)
{
    switch (reasonId) {
    case 0: return "session_full";
    case 2: return "network_full";
    case 3: return "rate_limited";
    case 4: return "relay_busy";
    case 6: return "pin_failed";
    default: return "other";
    }
}

std::int64_t intField(const nlohmann::json& message, const char* key, std::int64_t fallback, std::int64_t minimum,
                      std::int64_t maximum)
{
    const auto it = message.find(key);
    if (it == message.end())
        return fallback;
    std::int64_t value = 0;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        // Capped before the conversion, so 2^63 does not become negative and then get raised to
        // the minimum instead of lowered to the maximum.
        value = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? std::numeric_limits<std::int64_t>::max()
                    : static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
        value = it->get<std::int64_t>();
    } else {
        return fallback;
    }
    return std::max(std::min(value, maximum), minimum);
}

std::optional<Refusal> parse(const nlohmann::json& message)
{
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || type->get_ref<const std::string&>() != "listener_refused")
        return std::nullopt;
    Refusal r;
    if (const auto reason = message.find("reason"); reason != message.end() && reason->is_string())
        r.reasonId = reasonFromId(reason->get<std::string>());
    r.count = intField(message, "count", 1, 1, 1000000);
    // A missing total takes the count, and one below the count is raised to it: count 5 with total
    // 3 gives 5. Hence count must be read first.
    r.total = std::max(intField(message, "total", r.count, 1, 100000000), r.count);
    r.limit = intField(message, "limit", 0, 0, 100000);
    r.retryAfterS = intField(message, "retryAfterS", 0, 0, 86400);
    static constexpr std::array<std::string_view, 5> kClients{"ios", "android", "web", "clip", "tvos"};
    // An unlisted client leaves the default "unknown" in place, so the relay's own text is never
    // passed on.
    if (const auto client = message.find("client"); client != message.end() && client->is_string() &&
        std::find(kClients.begin(), kClients.end(), client->get_ref<const std::string&>()) != kClients.end())
        r.client = client->get<std::string>();
    // The bounds span the whole 64-bit range, so the timestamp is not narrowed further and may be
    // negative.
    r.ts = intField(message, "ts", 0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    return r;
}

} // namespace sonvale::listenerrefused
