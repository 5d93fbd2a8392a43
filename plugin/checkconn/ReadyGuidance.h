#pragma once
// What the user can do next when nothing blocks a live Wi-Fi stream but no
// phone has joined yet: the ready guidance (a Blocker of kind ReadyGuidance, scope Guidance),
// the three phone steps, and the notes a "ready" report lists. Pure; texts
// are translated with the given Translator, then filled.
// Thread: any.
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/CheckTexts.h"

#include <string>
#include <vector>

namespace sonvale::checkconn {

// Kind ReadyGuidance when a live Wi-Fi stream is reachable on this computer and no
// phone listens or has recently failed; otherwise an empty blocker (kind None).
Blocker readyGuidance(const Inputs& in, const Translator& tr = Translator());

// The three phone steps; the first also opens the steps of blocker kind
// PhoneFailedToConnect.
std::vector<std::string> readySteps(const Translator& tr = Translator());

// Notes in order: a content filter, the firewall setting (organisation,
// would-ask or unreadable), no automatic discovery, two networks, other addresses.
std::vector<std::string> readyNotes(const Inputs& in, const Translator& tr = Translator());

// The head of the ready state (report status ReadyOnThisComputer and guidance kind ReadyGuidance) and the
// notes that follow it. On Linux no check here proves that phones get past
// the firewall (the self-test of the machine's own address runs over
// loopback): with the firewall's verdict unknown the head says so instead of
// "Ready on this computer", and that note is not repeated below it. Otherwise
// the head says everything looks right only when no row of the report failed;
// else it names what failed (the discovery note, then not repeated below).
struct ReadyHead {
    std::string title;
    std::string cause;
    std::vector<std::string> notes;
};
ReadyHead readyHead(const Inputs& in, const Translator& tr = Translator());

// Which address the QR code points to, when this computer is on two networks; else empty.
std::string twoNetworksLine(const Inputs& in, const Translator& tr = Translator());

// One line per further address that a firewall blocks or that did not answer.
std::vector<std::string> otherAddrLines(const Inputs& in, const Translator& tr = Translator());

} // namespace sonvale::checkconn
