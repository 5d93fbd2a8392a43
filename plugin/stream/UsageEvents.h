#pragma once
// Usage events of the stream engine ("stream_started", "stream_ended",
// "stream_connected", "wifi_connect_failed", "relay_connect_failed") and the
// builders of their properties.
//
// The engine records every event through one EventSink given to the stream
// controller: the product's sink hands them to usage analytics
// (plugin/online/AnalyticsFormat.h); tests hand in a recording sink.
// Thread: capture may be called from any thread and must neither block nor
// throw.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace sonvale::analytics {

class EventSink {
public:
    virtual ~EventSink() = default;
    // One event; `properties` is a JSON object.
    virtual void capture(const std::string& event, const nlohmann::json& properties) = 0;
};

// A sink that records nothing: a controller made without one.
std::shared_ptr<EventSink> makeDroppingEventSink();

namespace funnel {

// "transport" ("remote" or "wifi"), "codec", "time_to_first_audio_ms", and
// "wifi_path" only for a Wi-Fi stream with a non-empty path word.
nlohmann::json streamConnectedProps(bool remote, const std::string& codec, std::int64_t timeToFirstAudioMs,
                                    const std::string& wifiPath);
// "remote_mode", "codec", "channels", "sample_rate", "bitrate_kbps".
nlohmann::json streamStartedProps(bool remote, const std::string& codec, int channels, int sampleRate,
                                  int bitrateKbps);
// "remote_mode" only.
nlohmann::json streamEndedProps(bool remote);
// "platform" "plugin", "reason" and "wifi_path" (the path word in use).
nlohmann::json wifiConnectFailedProps(const std::string& reason, const std::string& wifiPath);
// "platform" "plugin", "reason" (one of the known words, else "other") and
// "phase" ("reconnect" or "start").
nlohmann::json relayConnectFailedProps(const std::string& reason, bool reconnect);
// "platform" "plugin", "fw_product" ("none" when empty; the word itself when
// it is at most 24 of a-z, 0-9 and "_"; else "other"), "wifi_path" ("direct"
// or "service") and "reason" ("refused", "closed", else "timeout").
nlohmann::json wifiLanUnreachableProps(const std::string& fwProduct, const std::string& path,
                                       const std::string& reason);
// The firewall banner: "platform" "plugin", "fw_product" as above, and
// "blocked" ("daw" when `blocked` is "daw", else "service").
nlohmann::json wifiFwBannerShownProps(const std::string& fwProduct, const std::string& blocked);
// "platform" "plugin", "fw_product" as above, "via" ("daw_path" when `via`
// is "daw_path", else "steps") and "secs" clamped to 0..3600.
nlohmann::json wifiFwFixedProps(const std::string& fwProduct, const std::string& via, std::int64_t secs);

} // namespace funnel
} // namespace sonvale::analytics
