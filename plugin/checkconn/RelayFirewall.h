#pragma once
// Small pure tests the connection check's rules, its copied report and its
// gatherers share: a relay address's host and port, the derived relay-reach
// verdict, the firewall-app test, and the helpers of a Windows firewall
// gathering (kept so the rules have their inputs defined; this build has no
// Windows gatherer).
// Thread: any (no state).
#include "plugin/checkconn/CheckRecords.h"

#include <string>
#include <vector>

namespace sonvale::checkconn {

// Host and port of a relay URL. "ws" and "http" default to port 80, any other
// scheme and a bare host to 443; user information before the last "@" is
// dropped; an IPv6 host keeps its brackets. A port that is not 1 to 65535 in
// plain digits, or an empty host, gives the empty HostPort.
HostPort relayHostPort(const std::string& url);

// Relay reach: 0 undetermined, 1 reachable, 2 no network, 3 blocked by an
// outbound firewall rule, 4 the network works but the relay does not answer.
int classifyRelayReach(Tri relayTcp, Tri publicTcp, bool outboundBlocked);

// The server answers on this computer but not on its Wi-Fi address, and the
// system firewall explains nothing: an antivirus or firewall app is likely.
bool thirdPartyFirewallLikely(bool answersLocally, bool hasWifiAddress, bool selfConnectOk,
                              bool blockAll, FirewallCause cause);

// The Windows firewall cause (NoneFound, BlockRule, ProfileNotCovered or
// DefaultBlocks) from what the gathering found; the first match wins (a
// Block rule, a covering Allow rule, an Allow rule for another profile, then
// the profile's default, assumed Block when asked to).
FirewallCause firewallCause(bool blockRule, bool allowCovers, bool allowElsewhere, Tri defaultBlocks,
                            bool assumeBlock);

// A Windows rule applies to the active profiles (0: any) / to TCP (6, or 256 any protocol).
bool ruleCoversProfile(long ruleProfiles, long activeProfiles);
bool ruleCoversTcp(long protocol);

// A Windows rule's local-port list ("80, 443, 5000-5010", "*" or empty for
// every port) contains the port. An item that is not a number counts as 0.
bool portListCovers(const std::string& ports, int port);

// The first name that is not the system's own (no "Windows" or "Microsoft",
// ignoring case), cleaned of control characters and cut to 40 characters;
// empty when there is none. Names are UTF-8; invalid bytes become U+FFFD.
std::string pickSecurityProduct(const std::vector<std::string>& names);

// The netsh arguments that add the Allow rule for the host on private
// networks, or empty when the path is not an absolute drive path to an .exe
// of 7 to 259 characters free of quotes, wildcards, "<", ">", "|", control
// characters and invalid UTF-8.
std::string winAllowHostArgs(const std::string& exePath);

} // namespace sonvale::checkconn
