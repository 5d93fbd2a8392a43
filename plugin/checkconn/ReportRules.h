#pragma once
// The report of a connection check: its status, headline and detail, the
// rows of "What was checked", the notes of the ready state, the sheet's two
// button flags and the host's name, all from one Inputs record. Pure; texts
// are translated with the given Translator, then filled ("-", numbers, the
// share code and the row label "Sonvale Connect" are not translated).
// Thread: any.
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/CheckTexts.h"

namespace sonvale::checkconn {

Report build(const Inputs& in, const Translator& tr = Translator());

// The rows of "What was checked" for a Wi-Fi check, in order, and the one of
// them that says whether phones find the stream automatically.
std::vector<Row> wifiRows(const Inputs& in, const Translator& tr = Translator());
Row discoveryRow(const Inputs& in, const Translator& tr = Translator());
// Linux, streaming: the firewall was read to drop phones' mDNS queries over
// every family, so they cannot find the stream.
bool firewallDropsMdns(const Inputs& in);
// Linux, streaming: the one family ("IPv4", "IPv6") whose mDNS queries the
// firewall was read to drop while the other's are not; else empty.
std::string mdnsDroppedFamily(const Inputs& in);
// Linux: the firewall drops phones dialling IPv6 while those dialling the
// connect link's IPv4 address are not blocked.
bool ipv6PhonesDropped(const Inputs& in);
// Linux: the firewall blocks phones dialling IPv4 (those the connect link and
// QR code send) while those dialling IPv6 are not blocked.
bool ipv4PhonesDropped(const Inputs& in);

enum class ShareCodeState {
    waiting,
    works,
    notConfirmed,
    notRegistered, // no code 10 s into the relay session, or the lookup found another session
};
ShareCodeState shareCodeState(const RelayFacts& relay);

// The incoming verdict of a live Wi-Fi stream from its self-tests and the
// firewall's preflight verdict: allowed only when the
// firewall was read to let phones in, whatever the self-tests say.
Incoming streamingIncoming(Os os, bool selfConnectOk, bool loopbackOk, bool hasWifiAddress, Incoming preflight);

} // namespace sonvale::checkconn
