#pragma once
// The connection check's proof that this computer's own LAN server answers:
// a WebSocket self-test with the server's probe exchange against one URL,
// the same test dialled at several addresses at once (at most four), the
// local checks of a Wi-Fi stream with the firewall's facts, the list of IPv4
// interfaces and the plain-text section "-- Diagnostic checks --" of the
// copied report. No JUCE: the plug-in's NetworkDiagnostics forwards here.
//
// Every call blocks its caller for at most its time limit (dialEach: the
// slowest of its four dials), gives up at once when the check threads'
// cancel flag is raised, and never throws. The WebSocket handlers share
// only a promise and an atomic flag with the caller, so one firing after the
// caller gave up does nothing harmful.
// Thread: any; touches no stream state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::firewall {
struct Facts;
}

namespace sonvale::checkconn::selftest {

// Whether a socket listens on the stream's port on this computer.
enum class Listening { notRead, yes, no };

struct DiagnosticResult {
    bool serverRunning = false;
    int port = 0;
    Listening listening = Listening::notRead; // when the loopback self-test failed: was the port listening?
    bool localhostOk = false;
    bool wifiOk = false;
    std::string localIp;
    bool firewallChecked = false;
    bool firewallEnabled = false;
    bool firewallUnread = false;    // the firewall could not be read (never taken for "off")
    bool portUnknown = false;       // on, but whether it lets phones in on the port could not be told
    bool rulesRead = false;         // every rule that decides was read: an unknown comes from one not judged
    bool ufwIsTheFix = false;       // ufw is on and drops the port, or may: its command is the fix
    bool blockAll = false;          // no such switch on Linux: stays false
    bool allowSignedDownloaded = false; // no such switch on Linux: stays false
    bool hostBlocked = false;       // the firewall drops the stream's port for the connect link's phones
    bool ipv6Dropped = false;       // ... for phones dialling IPv6, while those are not dropped
    bool mdnsBlocked = false;       // the firewall drops phones' mDNS queries (UDP 5353) over every family
    std::string mdnsDroppedFamily;  // ... over this one only ("IPv4", "IPv6"), else empty
    bool mdnsUnknown = false;       // on, but whether it lets them in could not be told
    bool auHostFound = false;       // no AU hosting service on Linux
    bool auHostBlocked = false;
    std::string dawName;
    std::string hostPath;
    bool advertised = false;
    std::vector<std::string> interfaces;
};

enum class ProbeAnswer {
    expectedSession, // answered for the expected session
    refused,         // refused, or answered for another session
    silent,          // the text says nothing about the probe
};
ProbeAnswer readProbeAnswer(const std::string& text, const std::string& expectedSessionId);

// Opens a WebSocket to `url`; with an expected session id, sends the probe and
// waits for a decisive answer. False on any failure, refusal or silence.
bool testWebSocketConnection(const std::string& url, int timeoutMs, const std::string& expectedSessionId);

// One self-test per address ("ws://address:port/ws"), the first four at once;
// later addresses get false undialled.
std::vector<bool> dialEach(const std::vector<std::string>& addresses, std::uint16_t port,
                           const std::string& expectedSessionId, int timeoutMs);
inline constexpr std::size_t kMaxDials = 4;

// The loopback and Wi-Fi self-tests (2000 ms each) and the firewall's facts
// for the stream's port. dawName and hostPath are the caller's.
DiagnosticResult runAllChecks(std::uint16_t port, const std::string& address, bool advertised,
                              const std::string& expectedSessionId, const std::string& dawName = {},
                              const std::string& hostPath = {});
// The same with the firewall's facts the caller read for this check (one
// reading serves the whole check).
DiagnosticResult runAllChecks(std::uint16_t port, const std::string& address, bool advertised,
                              const std::string& expectedSessionId, const std::string& dawName,
                              const std::string& hostPath, const firewall::Facts& firewallFacts);

// A table of /proc/net/tcp or /proc/net/tcp6: yes when a socket in it
// listens on `port`, no when none does, notRead when it is not such a table.
Listening listensIn(std::string_view procNetTcp, std::uint16_t port);
// Both tables of this network namespace: yes when either lists a listener.
Listening portListening(std::uint16_t port);

// "name: a.b.c.d" for every IPv4 address of a non-loopback interface, as the system lists them.
std::vector<std::string> getNetworkInterfaces();

// The name of the non-loopback interface that holds the IPv4 address (where
// phones arrive); empty when none does.
std::string interfaceOf(const std::string& ipv4);

// The section's text (ends without a newline).
std::string formatResults(const DiagnosticResult& r);

} // namespace sonvale::checkconn::selftest
