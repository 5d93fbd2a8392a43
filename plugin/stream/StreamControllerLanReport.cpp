// LAN reachability reports: a phone that found the stream through its share
// code could not reach the LAN address. Reports are counted per stream and
// either hand the stream to the network-path watchdog or raise the notice.
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "plugin/relay/LanReport.h"
#include "plugin/relay/LanReportRecord.h"
#include "plugin/relay/RelayMessages.h"
#include "plugin/stream/StreamController.h"

#include <chrono>
#include <ctime>

using sonvale::log::Dest;
using sonvale::log::Level;

namespace {

// Local time as ISO 8601 with separators and the UTC offset.
std::string isoNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local); // +hhmm
    std::string out = text;
    // Puts a colon into the offset: "+0200" splits into "+02" and "00" and becomes "+02:00".
    out += std::string(zone, 3) + ":" + std::string(zone + 3);
    return out;
}

} // namespace

// Sorts a report into one of three actions: go_direct asks the watchdog to leave the service,
// log_only records it because somebody is listening, and banner raises the notice.
void StreamController::onLanUnreachable(const std::string& code, const std::string& reason,
                                        const std::string& pathHint, const std::string& client, bool viaService,
                                        int listeners)
{
    const std::string active = activePairingCode();
    // An empty active code is refused too, so a report with an empty code cannot match when there
    // is no pairing code.
    if (active.empty() || active != code) {
        peerLog.write(sonvale::relaymsg::PeerLine::lanUnreachable, Level::debug,
                      "[Sonvale] relay: lan_unreachable for another code, ignored");
        return;
    }
    const std::int64_t now = nowMs();
    const std::int64_t last = lastLanReportMs.load();
    // A negative last time means no report yet, so the first one that came through the service can
    // act at once.
    const bool actionable = viaService && (last < 0 || now - last >= timing.lanReportWindowMs);
    {
        std::lock_guard lock(lanReportMutex);
        lastLanReason = reason.substr(0, 32);
    }
    // Banner reports move the window on as well. With a window of 10000 ms and reports at 5000,
    // 12000 and 16000, the third is still a banner, since 4000 ms have passed since the second.
    lastLanReportMs.store(now);

    const std::string path = viaService ? "service" : "direct";
    const std::string action = !actionable ? "banner" : listeners <= 0 ? "go_direct" : "log_only";
    peerLog.write(sonvale::relaymsg::PeerLine::lanUnreachable, Level::error,
                  "[Sonvale] relay: lan_unreachable reason=" + sonvale::relaymsg::forLog(reason) +
                      " client=" + sonvale::relaymsg::forLog(client) + " hint=" + sonvale::relaymsg::forLog(pathHint) +
                      " path=" + path + " listeners=" + std::to_string(listeners) + " action=" + action);
    sonvale::statusfile::addLanReport(reason, client, pathHint, path, listeners, action, isoNow());
    std::string product;
    {
        // Copied out so that the event is captured without holding the state lock.
        std::lock_guard lock(serviceStateMutex);
        product = startFirewallProduct;
    }
    events->capture("wifi_lan_unreachable", sonvale::analytics::funnel::wifiLanUnreachableProps(product, path, reason));

    // serviceNetworkPath takes this flag and clears it on a later tick; nothing is rebound on the
    // reporting thread.
    if (actionable && listeners <= 0)
        phoneUnreachable.store(true);
    else if (!actionable)
        lanUnreachableNotice.store(true);
    // Counted last: whoever sees the count sees the report's every effect.
    lanReportCount.fetch_add(1);
}

bool StreamController::sendLanRetryRequest()
{
    std::shared_ptr<rtc::WebSocket> socket;
    std::string code;
    {
        // Socket and code are taken under one lock so they match, and the shared_ptr keeps the
        // socket alive while sending without the lock.
        std::lock_guard lock(pipelineMutex);
        socket = relaySocket;
        code = shareCode;
    }
    const auto frame = sonvale::lanreport::retryRequestFrame(code);
    if (!socket || !frame || frame->empty())
        return false;
    // A throw from the socket counts as not sent, so callers see false and no exception.
    try {
        socket->send(*frame);
    } catch (...) {
        return false;
    }
    sonvale::log::write(Level::debug, Dest::systemLog, "[Sonvale] relay: lan_retry_request sent");
    return true;
}

std::string StreamController::lastLanReportReason() const
{
    std::lock_guard lock(lanReportMutex);
    return lastLanReason;
}

void StreamController::resetLanReports()
{
    phoneUnreachable.store(false);
    lanUnreachableNotice.store(false);
    // -1 stands for no report yet, which lets the next stream's first report act regardless of
    // when the previous stream had its last.
    lastLanReportMs.store(-1);
    lanReportCount.store(0);
    {
        std::lock_guard lock(lanReportMutex);
        lastLanReason.clear();
    }
    sonvale::statusfile::resetLanReports();
}
