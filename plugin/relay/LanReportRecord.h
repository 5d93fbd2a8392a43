#pragma once
// The process-wide record of LAN reachability reports: how many phones
// reported this stream's LAN address unreachable, and the last report's
// facts. Made on first use, never freed; every start clears it.
// Thread: any; guarded by lanMutex(), which the connection check's mDNS note
// shares.
#include <mutex>
#include <string>

namespace sonvale::statusfile {

struct LanState {
    int count = 0;
    std::string reason;
    std::string client;
    std::string hint;
    std::string path;
    int listeners = 0;
    std::string action;
    std::string time;
};

LanState& lanState();
std::mutex& lanMutex();

// Counts one report, stores its facts and answers a copy of the record.
LanState addLanReport(const std::string& reason, const std::string& client, const std::string& hint,
                      const std::string& path, int listeners, const std::string& action, const std::string& time);
void resetLanReports();
// A copy, under the lock.
LanState lanReports();

} // namespace sonvale::statusfile
