/*
 * Runs two timers, Remote and then Wi-Fi, and returns what to start, pick up or drop. Remote goes
 * first because the Wi-Fi drop reads remoteProbeRunning as this tick left it.
 */
#include "plugin/uirules/ProbeSchedule.h"

namespace sonvale::uirules {

ProbeActions ProbeSchedule::tick(const ProbeTick& t)
{
    ProbeActions a;
    if (t.remoteTrouble) {
        // The count before this tick is tested, so 299 means the 300th tick in a row.
        const int before = remoteTicks++;
        if (!remoteProbeRunning && (before >= 299 || t.relayUnreachableNow)) {
            a.startRemote = true;
            remoteProbeRunning = true;
        }
        a.pickUpRemote = remoteProbeRunning;
    } else {
        a.dropRemote = remoteTicks > 0 && remoteProbeRunning;
        remoteTicks = 0;
        remoteProbeRunning = false;
    }
    if (t.liveWithoutListeners) {
        const int before = wifiZeroTicks++;
        if (before >= 1800 && !t.firstStreamHint) {
            // Start is asked for once per spell without listeners, pick-up again on later ticks.
            a.startWifi = !wifiProbeStarted;
            wifiProbeStarted = true;
            a.pickUpWifi = true;
        }
    } else {
        wifiZeroTicks = 0;
        wifiProbeStarted = false;
        a.dropWifi = !remoteProbeRunning;
    }
    return a;
}

} // namespace sonvale::uirules
