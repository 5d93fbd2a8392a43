/*
 * Builds the JSON property objects that accompany usage events and supplies a sink that discards
 * them. The builders keep no state and send nothing themselves; a caller passes their result to
 * EventSink::capture. Some copy their words as given, while the relay and firewall ones fold
 * unexpected text into a fixed fallback word, which keeps the set of reported values small.
 */
#include "plugin/stream/UsageEvents.h"

#include <algorithm>

#include <array>
#include <string_view>

namespace sonvale::analytics {
namespace {

// Has no state, so concurrent capture calls cannot interfere with each other.
class DroppingSink final : public EventSink {
public:
    void capture(const std::string&, const nlohmann::json&) override {}
};

} // namespace

// Returns a real object rather than null, so the holder can call capture without a null test.
std::shared_ptr<EventSink> makeDroppingEventSink()
{
    return std::make_shared<DroppingSink>();
}

namespace funnel {

nlohmann::json streamConnectedProps(bool remote, const std::string& codec, std::int64_t timeToFirstAudioMs,
                                    const std::string& wifiPath)
{
    nlohmann::json props = {
        {"transport", remote ? "remote" : "wifi"},
        {"codec", codec},
        {"time_to_first_audio_ms", timeToFirstAudioMs},
    };
    if (!remote && !wifiPath.empty())
        props["wifi_path"] = wifiPath;
    return props;
}

nlohmann::json streamStartedProps(bool remote, const std::string& codec, int channels, int sampleRate,
                                  int bitrateKbps)
{
    return {
        {"remote_mode", remote},  {"codec", codec},
        {"channels", channels},   {"sample_rate", sampleRate},
        {"bitrate_kbps", bitrateKbps},
    };
}

nlohmann::json streamEndedProps(bool remote)
{
    // Both pairs of braces are needed: the inner one is a key and its value. With a single pair
    // nlohmann::json would build the array ["remote_mode", true].
    return {{"remote_mode", remote}};
}

nlohmann::json wifiConnectFailedProps(const std::string& reason, const std::string& wifiPath)
{
    // Both words go out unchecked, unlike the reason in relayConnectFailedProps.
    return {{"platform", "plugin"}, {"reason", reason}, {"wifi_path", wifiPath}};
}

nlohmann::json relayConnectFailedProps(const std::string& reason, bool reconnect)
{
    // Keep the size equal to the number of words. A larger size would add empty entries, and an
    // empty reason would then count as known instead of becoming "other".
    static constexpr std::array<std::string_view, 10> kKnown = {
        "tls", "tcp", "resolve", "proxy", "websocket", "timeout", "relay_error", "closed", "no_answer", "other"};
    bool known = false;
    // The match is exact and case-sensitive: "tls" is kept, "TLS" is reported as "other".
    for (const auto word : kKnown)
        known = known || word == reason;
    return {
        {"platform", "plugin"},
        {"reason", known ? reason : std::string("other")},
        {"phase", reconnect ? "reconnect" : "start"},
    };
}

} // namespace funnel
} // namespace sonvale::analytics

namespace sonvale::analytics::funnel {

namespace {

// Limits free text to a short plain word: "fw_2" passes, while "Fw 2" becomes "other" because of
// its capital and its space.
std::string fwProductWord(const std::string& fwProduct)
{
    if (fwProduct.empty())
        return "none";
    // Explicit ranges do not depend on the locale, and bytes of non-ASCII characters fall outside
    // them.
    const bool word = fwProduct.size() <= 24 && std::all_of(fwProduct.begin(), fwProduct.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    return word ? fwProduct : "other";
}

} // namespace

nlohmann::json wifiLanUnreachableProps(const std::string& fwProduct, const std::string& path,
                                       const std::string& reason)
{
    // Unexpected input is folded, not rejected: an empty path is reported as "service" and an
    // empty reason as "timeout".
    return {
        {"platform", "plugin"},
        {"fw_product", fwProductWord(fwProduct)},
        {"wifi_path", path == "direct" ? "direct" : "service"},
        {"reason", reason == "refused" || reason == "closed" ? reason : std::string("timeout")},
    };
}

nlohmann::json wifiFwBannerShownProps(const std::string& fwProduct, const std::string& blocked)
{
    return {
        {"platform", "plugin"},
        {"fw_product", fwProductWord(fwProduct)},
        {"blocked", blocked == "daw" ? "daw" : "service"},
    };
}

nlohmann::json wifiFwFixedProps(const std::string& fwProduct, const std::string& via, std::int64_t secs)
{
    // The clamp turns -5 into 0 and 7200 into 3600. Its type is spelled out because the int
    // literals would not match the 64-bit argument.
    return {
        {"platform", "plugin"},
        {"fw_product", fwProductWord(fwProduct)},
        {"via", via == "daw_path" ? "daw_path" : "steps"},
        {"secs", std::clamp<std::int64_t>(secs, 0, 3600)},
    };
}

} // namespace sonvale::analytics::funnel
