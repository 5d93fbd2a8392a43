#pragma once
// Where the discovery daemon lives and how the plug-in reaches it: a Unix
// SOCK_SEQPACKET socket under /run/sonvale, which systemd holds and
// socket-activates the daemon on (the daemon exits when idle, and the next
// connection starts it again).
//
// The daemon must be root's: a socket whose folder is not owned by root (or
// is writable by others), or whose listening peer is not uid 0, is refused
// as if it were missing. systemd creates both as root, so the daemon, which
// runs as its own system user, still passes.
//
// Thread: any, unless a function says otherwise.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "plugin/discovery/DaemonClient.h"

namespace sonvale {
class SerialQueue;
}

namespace sonvale::discoveryd {

inline constexpr const char* kDaemonSocketPath = "/run/sonvale/com.quillmark.sonvale.discoveryd.sock";
// The installed socket unit, where the install script puts it and where a
// package does: its presence in either tells that the daemon is installed.
inline constexpr const char* kDaemonUnitPath = "/etc/systemd/system/sonvale-discoveryd.socket";
inline constexpr const char* kPackagedDaemonUnitPath = "/lib/systemd/system/sonvale-discoveryd.socket";
inline constexpr std::chrono::milliseconds kReplyTimeout{10000};

// SONVALE_DISCOVERYD is "off": the daemon is never contacted.
bool daemonDisabled();

// The daemon counts as installed unless it is disabled, and then only when
// the status of one of the unit files can be read or fails for a reason
// other than its absence (a permission error counts as installed).
bool daemonInstalled();

std::string daemonSocketPath();

// Test seam: other socket and unit paths for this process (empty: the
// defaults). A unit path given replaces both defaults, by itself or with
// `packagedUnitPath`. Called before any advertiser exists.
void setDaemonPathsForTesting(std::string socketPath, std::string unitPath, std::string packagedUnitPath = {});

// A connection event of a transport: true when the daemon went away from an
// established connection or did not accept one in time ("interrupted": the
// next call connects again, which starts the daemon again), false when the socket is missing, refused or not
// root's ("invalid": every later call fails at once).
using ConnectionEvent = std::function<void(bool interrupted)>;

// The daemon calls of one owner (an advertiser), given up together when the
// owner goes, as they are at exit: a call waiting ends at once (its
// connection is shut down, its connect given up) and later ones fail without
// waiting. Copies share one state. Thread: any.
class CallOwner {
public:
    CallOwner();
    void abandonCalls() const;
    bool callsAbandoned() const;

private:
    std::shared_ptr<std::atomic<bool>> abandoned;
};

// A transport on the daemon's socket. It connects on its first call. Each
// call, its connect included, waits at most `replyTimeout` for the reply that
// carries its own message id; a reply that comes later is dropped. Connection events are
// posted to `queue`, never run on the transport's own reader thread; `queue`
// must outlive the transport. Null when no reader thread can be started.
std::unique_ptr<Transport> makeSocketTransport(SerialQueue& queue, ConnectionEvent onEvent, std::string socketPath,
                                               std::chrono::milliseconds replyTimeout = kReplyTimeout,
                                               CallOwner owner = {});
// The same with an event callback that does nothing.
std::unique_ptr<Transport> makeSocketTransportForTesting(SerialQueue& queue, std::string socketPath,
                                                         std::chrono::milliseconds replyTimeout = kReplyTimeout);
// Socket transports alive in this process whose connection is not invalid.
int openConnectionsForTesting();
// Socket transports made in this process so far, destroyed ones included.
int transportsMadeForTesting();

// Process exit: every daemon call in flight ends at once (its connection is
// shut down, its connect given up) and every later call fails without
// waiting; connection events are no longer delivered, and the prewarm
// connection ends (none is made after). Never undone: only
// the exit path calls it, a normal stop keeps the reply limit. Safe at any
// point of the exit (the state it walks is never destroyed) and more than
// once (the later calls do nothing).
void abandonCallsAtExit();
bool callsAbandoned();

// Takes (true) or drops (false) one reference. The first reference, when the
// daemon is installed and not disabled, connects and sends one hello so the
// daemon is started before the first registration; the connection stays
// open until the last reference goes. Never waits while holding its lock,
// and the last release never waits for the daemon: a connect in progress is
// given up.
void prewarmDiscoveryDaemon(bool add);

} // namespace sonvale::discoveryd
