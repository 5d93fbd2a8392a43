#pragma once
// What the stream controller needs of DNS-SD advertising: publish one Wi-Fi
// stream under an instance name, port and TXT record, change its TXT entries,
// withdraw it, and learn how publishing went.
//
// The controller owns one advertiser, given at construction. Publishing may
// finish (or fail) after startAdvertising returns, so the outcome also comes
// through the result handler; a controller never takes "started" for
// "published".
//
// Thread: every call may come from any thread except the advertiser's own
// worker; the result handler runs on that worker, never inline in a call.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sonvale {

class StreamAdvertiser {
public:
    using TxtRecord = std::map<std::string, std::string>;
    // 0: the advertisement is published; otherwise the DNS-SD error that
    // stopped it. May come more than once per advertisement (a later retry
    // can publish what failed first).
    using ResultHandler = std::function<void(int error)>;

    virtual ~StreamAdvertiser() = default;

    // Set once, before the first startAdvertising. Reports belong to the
    // advertisement started last.
    virtual void setResultHandler(ResultHandler handler) = 0;
    // Replaces any earlier advertisement. False when advertising cannot even
    // begin; true only means an attempt is under way.
    virtual bool startAdvertising(const std::string& instanceName, std::uint16_t port, const TxtRecord& txt) = 0;
    // New TXT entries for the current advertisement (or the next one).
    virtual void updateTxtRecord(const TxtRecord& txt) = 0;
    // Queues the withdrawal; `stopped` runs once it is done (possibly before
    // this returns). After that no report of the withdrawn advertisement
    // comes. The caller decides how long to wait: a daemon that does not
    // answer can hold the withdrawal for seconds.
    virtual void stopAdvertising(std::function<void()> stopped) = 0;
};

// DNS-SD error "the service is not running": what the unavailable advertiser
// reports.
constexpr int kDnsSdServiceNotRunning = -65563;

// The advertiser of a build without DNS-SD advertising: every start fails at
// once (startAdvertising answers false), so the stream runs and the view says
// that Wi-Fi discovery is unavailable.
std::unique_ptr<StreamAdvertiser> makeUnavailableAdvertiser();

} // namespace sonvale
