#pragma once
// The one thing that keeps phones (Wi-Fi) or the relay (Remote) from
// working, picked from a check's facts by a fixed priority list; the first
// rule that matches wins, none gives kind 0. Pure; texts are translated with
// the given Translator, then filled.
//
// Kinds (scope WifiPath unless said):
//   1  a Windows outbound rule blocks Remote (scope Remote)
//   2  a Windows inbound rule blocks phones
//   3  Windows sees the network as Public
//   4  macOS blocks all incoming connections
//   5  the macOS Firewall blocks the host
//   6  Local Network is off for the host (macOS)
//   7  something else (an antivirus or firewall app) blocks phones
//   8  the internet works but the relay does not answer (scope Remote)
//   9  no internet (scope Remote)
//   10 Windows Firewall has no rule for the host on a Private network
//   11 Windows blocks all incoming connections
//   12 Windows Firewall has no rule for the companion service
//   13 a phone recently failed to connect
//   14 the ready guidance (ReadyGuidance.h; never from blocker())
// Thread: any.
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/CheckTexts.h"

#include <string>

namespace sonvale::checkconn {

Blocker blocker(const Inputs& in, const Translator& tr = Translator());

// blocker() with kind 10 rewritten into steps by hand: for when adding the
// firewall rule (BlockerAction::AllowOnPrivateNetworks) failed. Other kinds come back unchanged.
Blocker winAllowFallback(const Inputs& in, const Translator& tr = Translator());

// {DAW} replaced by the inputs' dawName, then {RULE} by `rule`.
std::string fill(std::string text, const Inputs& in, const std::string& rule);

// The step that tells the user what to allow in their firewall app.
std::string allowProgramStep(const Inputs& in, const Translator& tr = Translator());

} // namespace sonvale::checkconn
