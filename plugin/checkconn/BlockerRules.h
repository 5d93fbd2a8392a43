#pragma once
// The one thing that keeps phones (Wi-Fi) or the relay (Remote) from
// working, picked from a check's facts by a fixed priority list; the first
// rule that matches wins, none gives BlockerKind::None. Pure; texts are
// translated with the given Translator, then filled.
//
// Kinds (scope WifiPath unless said):
//   OutboundRuleBlocksRemote  a Windows outbound rule blocks Remote (scope Remote)
//   InboundRuleBlocksPhones   a Windows inbound rule blocks phones
//   PublicNetwork             Windows sees the network as Public
//   MacBlocksAllIncoming      macOS blocks all incoming connections
//   MacFirewallBlocksHost     the macOS Firewall blocks the host
//   LocalNetworkOff           Local Network is off for the host (macOS)
//   FirewallApp               something else (an antivirus or firewall app) blocks phones
//   RelayNotAnswering         the internet works but the relay does not answer (scope Remote)
//   NoInternet                no internet (scope Remote)
//   NoRuleOnPrivateNetwork    Windows Firewall has no rule for the host on a Private network
//   WindowsBlocksAllIncoming  Windows blocks all incoming connections
//   NoServiceRule             Windows Firewall has no rule for the companion service
//   PhoneFailedToConnect      a phone recently failed to connect
//   ReadyGuidance             the ready guidance (ReadyGuidance.h; never from blocker())
// Thread: any.
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/CheckTexts.h"

#include <string>

namespace sonvale::checkconn {

Blocker blocker(const Inputs& in, const Translator& tr = Translator());

// blocker() with NoRuleOnPrivateNetwork rewritten into steps by hand: for when
// adding the firewall rule (BlockerAction::AllowOnPrivateNetworks) failed.
// Other kinds come back unchanged.
Blocker winAllowFallback(const Inputs& in, const Translator& tr = Translator());

// {DAW} replaced by the inputs' dawName, then {RULE} by `rule`.
std::string fill(std::string text, const Inputs& in, const std::string& rule);

// The step that tells the user what to allow in their firewall app.
std::string allowProgramStep(const Inputs& in, const Translator& tr = Translator());

} // namespace sonvale::checkconn
