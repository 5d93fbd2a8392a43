#pragma once
// When the main view probes a stream's connection by itself, on its 30 Hz
// tick: a Remote stream in trouble for 300 ticks (10 s), or at once when the
// relay is out of reach; a live Wi-Fi stream without a listener for 1801
// ticks (a minute) once the first-stream hint is gone. The tick says what to
// do, Remote first, in the order the view does it.
// Thread: the owner's (pure).
namespace sonvale::uirules {

struct ProbeTick {
    bool remoteTrouble = false;        // a Remote stream reconnecting or in error
    bool relayUnreachableNow = false;  // in error because the relay is out of reach
    bool liveWithoutListeners = false; // streaming with no listener
    bool firstStreamHint = false;      // the first-stream hint still shows
};

struct ProbeActions {
    bool startRemote = false, pickUpRemote = false, dropRemote = false;
    bool startWifi = false, pickUpWifi = false, dropWifi = false;
};

class ProbeSchedule {
public:
    [[nodiscard]] ProbeActions tick(const ProbeTick& t);
    [[nodiscard]] bool remoteRunning() const { return remoteProbeRunning; }
    [[nodiscard]] bool wifiStarted() const { return wifiProbeStarted; }

private:
    int remoteTicks = 0;
    bool remoteProbeRunning = false;
    int wifiZeroTicks = 0;
    bool wifiProbeStarted = false;
};

} // namespace sonvale::uirules
