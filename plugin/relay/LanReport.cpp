/*
 * Reads a phone's report that the LAN address was unreachable, and handles the two messages about
 * retrying it. A wrong code or reason refuses the whole report, while the hint, client and
 * timestamp are reduced to something usable instead. The functions keep no state between calls.
 */
#include "plugin/relay/LanReport.h"

#include "plugin/relay/RelayFields.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace sonvale::lanreport {

namespace {

constexpr std::size_t kPathHintChars = 24;

// Signed or unsigned integers only; floating point counts as absent.
std::int64_t timestamp(const nlohmann::json& message)
{
    const auto it = message.find("ts");
    if (it == message.end())
        return 0;
    // Unsigned is tested first because is_number_integer() is also true for unsigned values. A
    // number above the signed maximum, such as 2^63, is capped there instead of turning negative.
    if (it->is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return 0;
}

} // namespace

std::optional<Report> parse(const nlohmann::json& message)
{
    if (relaymsg::stringField(message, "type", "") != "lan_unreachable")
        return std::nullopt;
    // All three are read before any is judged: a wrong type aborts the
    // message, a wrong value only refuses the report.
    const std::string code = relaymsg::stringField(message, "code", "");
    const std::string reason = relaymsg::stringField(message, "reason", "");
    const std::optional<std::string> client = relaymsg::optionalString(message, "client");

    if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    static constexpr std::array<std::string_view, 3> kReasons{"timeout", "refused", "closed"};
    const auto reasonAt = std::find(kReasons.begin(), kReasons.end(), reason);
    if (reasonAt == kReasons.end())
        return std::nullopt;

    Report report;
    report.code = code;
    // The position in kReasons is the stored id, so "refused" gives 1; reordering the array would
    // change what the ids mean.
    report.reason = static_cast<int>(reasonAt - kReasons.begin());
    // Characters outside printable ASCII are dropped, not replaced, and do not count towards the
    // limit: "a", a tab, "b" gives "ab". A hint that is missing or no string stays empty.
    if (const auto hint = message.find("path_hint"); hint != message.end() && hint->is_string())
        for (char c : hint->get_ref<const std::string&>())
            if (c >= 0x20 && c <= 0x7e && report.pathHint.size() < kPathHintChars)
                report.pathHint += c;
    static constexpr std::array<std::string_view, 4> kClients{"ios", "android", "web", "clip"};
    // A missing or unlisted client does not refuse the report; "tvos", for instance, is recorded
    // as "other".
    report.client = client && std::find(kClients.begin(), kClients.end(), *client) != kClients.end() ? *client : "other";
    report.ts = timestamp(message);
    return report;
}

bool isRetryFor(const nlohmann::json& message, const std::string& code)
{
    if (!message.is_object() || code.empty())
        return false;
    const auto type = message.find("type");
    const auto got = message.find("code");
    // JSON values of different types compare unequal, so a numeric "code" gives false without a
    // type check of its own.
    return type != message.end() && *type == "lan_retry" && got != message.end() && *got == code;
}

std::optional<std::string> retryRequestFrame(const std::string& code)
{
    if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    try {
        return nlohmann::json{{"type", "lan_retry_request"}, {"code", code}}.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace sonvale::lanreport
