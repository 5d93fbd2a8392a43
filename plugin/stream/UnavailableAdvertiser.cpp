// The advertiser of a build that cannot publish DNS-SD services yet. It says
// so on every start instead of pretending to advertise.
#include "platform/Log.h"
#include "plugin/stream/StreamAdvertiser.h"

namespace sonvale {
namespace {

class UnavailableAdvertiser final : public StreamAdvertiser {
public:
    void setResultHandler(ResultHandler) override {}

    bool startAdvertising(const std::string&, std::uint16_t, const TxtRecord&) override
    {
        log::writef(log::Level::error, log::Dest::both, "[Sonvale] Bonjour: register failed (%d)",
                    kDnsSdServiceNotRunning);
        return false;
    }

    void updateTxtRecord(const TxtRecord&) override {}

    void stopAdvertising(std::function<void()> stopped) override
    {
        if (stopped)
            stopped();
    }
};

} // namespace

std::unique_ptr<StreamAdvertiser> makeUnavailableAdvertiser()
{
    return std::make_unique<UnavailableAdvertiser>();
}

} // namespace sonvale
