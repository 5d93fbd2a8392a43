#pragma once
// Usage analytics without JUCE: the event body, the install id and the
// opt-out as the service sees them, and the capture path into the sender.
// The plug-in's process-wide entry points (juce::var properties, the shared
// settings file) are in AnalyticsGlobal.h.
//
// Event body: one compact JSON object, keys in byte order at every level:
//   "api_key", "distinct_id", "event", "properties" (the caller's, then
//   "source" "plugin", "plugin_version", "plugin_format", "os" "macOS",
//   which replace a caller's property of the same name), "timestamp" (local
//   time, "2025-06-01T14:03:07.250+02:00", "Z" at offset zero).
// Text that is not valid UTF-8 is written with U+FFFD in its place.
//
// Thread: any; capture never waits for the network and never throws.
#include "plugin/online/EventSender.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sonvale::analytics {

// The moment `epochMs` in local time, ISO-8601 with dividers and milliseconds.
std::string isoTimestamp(std::int64_t epochMs);

struct BodyFields {
    std::string apiKey;
    std::string distinctId;
    std::string event;
    nlohmann::json properties; // an object; anything else counts as none
    std::string pluginFormat;
    std::int64_t epochMs = 0;
};
std::string eventBody(const BodyFields& fields);

// What the service reads from the user's preferences.
struct Preferences {
    std::function<bool()> optedOut;         // read afresh at every capture
    std::function<std::string()> installId; // the stored id, minted and saved when absent
};

class Service {
public:
    Service(Preferences preferences, SenderConfig config, std::string apiKey);

    // One event, unless opted out. Never waits, never throws.
    void capture(const std::string& event, const nlohmann::json& properties);
    // Without the opt-out check.
    void captureAs(const std::string& distinctId, const std::string& event, const nlohmann::json& properties);

    // The install id, read or minted once per process.
    std::string installId();
    // Empty when opted out (nothing is read or minted then).
    std::string installIdIfEnabled();

    void setPluginFormat(std::string format);
    std::string pluginFormat() const;

    void shutdown() { sender.shutdown(); }
    EventSender& eventSender() { return sender; }

    // The clock of the timestamps; tests fix it.
    void setClockForTesting(std::function<std::int64_t()> nowMs);

private:
    const Preferences preferences;
    const std::string apiKey;
    EventSender sender;
    mutable std::mutex mutex;
    std::optional<std::string> cachedId;              // guarded by mutex
    std::string format = "Unknown";                   // guarded by mutex
    std::function<std::int64_t()> clock;              // guarded by mutex
};

} // namespace sonvale::analytics
