/*
 * Keeps one record of LAN reports behind one mutex. The three functions below lanMutex() take that
 * lock themselves, and it is not recursive, so a caller must not already hold it; code using
 * lanState() directly must.
 */
#include "plugin/relay/LanReportRecord.h"

namespace sonvale::statusfile {

LanState& lanState()
{
    static LanState state;
    return state;
}

std::mutex& lanMutex()
{
    static std::mutex mutex;
    return mutex;
}

LanState addLanReport(const std::string& reason, const std::string& client, const std::string& hint,
                      const std::string& path, int listeners, const std::string& action, const std::string& time)
{
    std::lock_guard lock(lanMutex());
    auto& s = lanState();
    // Stops at the largest int, since one more increment would be signed overflow.
    if (s.count < 2147483647)
        s.count += 1;
    s.reason = reason;
    s.client = client;
    s.hint = hint;
    s.path = path;
    s.listeners = listeners;
    s.action = action;
    s.time = time;
    return s;
}

void resetLanReports()
{
    std::lock_guard lock(lanMutex());
    lanState() = LanState{};
}

LanState lanReports()
{
    std::lock_guard lock(lanMutex());
    return lanState();
}

} // namespace sonvale::statusfile
