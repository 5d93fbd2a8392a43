/*
 * Turns an event name and its properties into a JSON body and hands it to the sender's queue.
 * capture checks the opt-out, then resolves the install id, then goes through captureAs, which
 * adds the format and the time and builds the body. One mutex guards the cached id, the format and
 * the clock; it is not recursive, so it must be released before calling another method that takes
 * it.
 */
#include "plugin/online/Analytics.h"

#include "plugin/online/OnlineSettings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace sonvale::analytics {

std::string isoTimestamp(std::int64_t epochMs)
{
    // Rounds towards minus infinity so that millis stays within 0 to 999: -1 gives -1 seconds and
    // 999 millis, where plain division would give 0 and -1.
    const std::time_t seconds = static_cast<std::time_t>(epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000);
    const int millis = static_cast<int>(epochMs - static_cast<std::int64_t>(seconds) * 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%06.03f", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec + millis / 1000.0);
    std::string out = text;
    const long offsetMinutes = local.tm_gmtoff / 60;
    if (offsetMinutes == 0)
        return out + "Z";
    // labs keeps a second minus sign out of the minutes: -210 gives "-03:30".
    std::snprintf(text, sizeof text, "%+03ld:%02ld", offsetMinutes / 60, std::labs(offsetMinutes) % 60);
    return out + text;
}

std::string eventBody(const BodyFields& f)
{
    nlohmann::json props = f.properties.is_object() ? f.properties : nlohmann::json::object();
    props["source"] = "plugin";
    props["plugin_version"] = online::pluginVersion();
    props["plugin_format"] = f.pluginFormat;
    props["os"] = "macOS";
    const nlohmann::json body = {
        {"api_key", f.apiKey},
        {"distinct_id", f.distinctId},
        {"event", f.event},
        {"properties", std::move(props)},
        {"timestamp", isoTimestamp(f.epochMs)},
    };
    // The default handler throws on invalid UTF-8, which would lose the whole event.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Service::Service(Preferences preferences_, SenderConfig config, std::string apiKey_)
    : preferences(std::move(preferences_)), apiKey(std::move(apiKey_)), sender(std::move(config))
{
}

void Service::capture(const std::string& event, const nlohmann::json& properties)
{
    try {
        // Comes before installId(), so that no id is minted for a user who has opted out.
        if (preferences.optedOut && preferences.optedOut())
            return;
        captureAs(installId(), event, properties);
    } catch (...) {
        // A capture never fails its caller.
    }
}

void Service::captureAs(const std::string& distinctId, const std::string& event, const nlohmann::json& properties)
{
    try {
        BodyFields f;
        f.apiKey = apiKey;
        f.distinctId = distinctId;
        f.event = event;
        f.properties = properties;
        std::function<std::int64_t()> now;
        {
            // The clock is copied under the lock but called after its release, so a clock that
            // calls back into the service cannot deadlock.
            std::lock_guard lock(mutex);
            f.pluginFormat = format;
            now = clock;
        }
        f.epochMs = now ? now()
                        : std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        sender.enqueue(eventBody(f));
    } catch (...) {
    }
}

std::string Service::installId()
{
    // Under the lock, so two first callers cannot mint two ids.
    std::lock_guard lock(mutex);
    // If the reader throws, cachedId stays unset and the next call tries again.
    if (!cachedId)
        cachedId = preferences.installId ? preferences.installId() : std::string();
    return *cachedId;
}

std::string Service::installIdIfEnabled()
{
    if (preferences.optedOut && preferences.optedOut())
        return {};
    return installId();
}

void Service::setPluginFormat(std::string name)
{
    std::lock_guard lock(mutex);
    format = std::move(name);
}

std::string Service::pluginFormat() const
{
    std::lock_guard lock(mutex);
    return format;
}

void Service::setClockForTesting(std::function<std::int64_t()> nowMs)
{
    std::lock_guard lock(mutex);
    clock = std::move(nowMs);
}

} // namespace sonvale::analytics
