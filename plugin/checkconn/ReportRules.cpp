/*
 * Turns one Inputs record into the Report that a connection check shows. build picks the Remote or
 * the Wi-Fi branch by mode. Each branch first chooses a status, title and detail in an ordered if
 * chain where the first match wins, then fills the rows from the same inputs. The predicates after
 * the anonymous namespace, such as which IP family is dropped or how the share code stands, feed
 * the headline, the rows or both, which keeps their wording in step. Nothing is kept between
 * calls, so the facts must be gathered before build runs.
 */
#include "plugin/checkconn/ReportRules.h"

#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/ReadyGuidance.h"

#include <cstdint>

namespace sonvale::checkconn {
namespace {

// Shown where a value is unknown or does not apply. The row's state carries the judgement: the
// address row starts as Bad with a dash, the listeners row as Neutral.
constexpr const char* kDash = "-";
// Serves as a row label and also replaces the DAW's name in firewall texts when the service is in
// use.
constexpr const char* kCompanion = "Sonvale Connect";
// Five minutes, inclusive: a phone report aged 300000 ms can still decide the Wi-Fi headline, one
// aged 300001 ms cannot.
constexpr std::int64_t kRecentReportMs = 300000;
// How long a relay session may go without a share code before that counts as a failure: 9999 ms is
// still waiting, 10000 ms is notRegistered.
constexpr std::int64_t kNotRegisteredAfterMs = 10000;
// Unsigned, unlike the two limits above, because buildRemote compares it with an age cast to
// unsigned.
constexpr std::uint64_t kIdleAfterMs = 3000;

// Both modes use this sentence as the title and leave the detail empty, so it is the whole
// headline.
std::string notStreamingYet(const Translator& tr)
{
    return tr.translate("Not streaming yet. Start streaming, then run the check.");
}

// Shared by the Error state and by a running stream whose relay socket is closed, so both give the
// same advice.
std::string cannotReachSonvale(const Translator& tr)
{
    return tr.translate("This computer cannot reach Sonvale. Check its internet connection and any VPN or firewall, "
                        "then run the check again.");
}

// Replaces status, title and detail together, so one case's status can't end up with another
// case's text. Rows, notes and button flags are left alone.
void setHead(Report& r, ReportStatus status, std::string title, std::string detail)
{
    r.status = status;
    r.title = std::move(title);
    r.detail = std::move(detail);
}

// Puts the separator before each item but the first, so an empty list gives an empty string and a
// single item comes out bare.
std::string joined(const std::vector<std::string>& items, const char* separator)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? separator : "") + items[i];
    return out;
}

// Builds the Remote report: the headline, then a possible firewall override, then the rows. It
// leaves the button flags, the notes and dawName at the defaults of Report; buildWifi is the one
// that sets those.
void buildRemote(Report& r, const Inputs& in, const Translator& tr)
{
    const auto& relay = in.relay;
    const ShareCodeState share = shareCodeState(relay);
    const bool live = in.state == StreamState::Streaming;

    // A stream that is still connecting is treated as not started: it has had no chance to fail
    // yet, so it gets no problem headline.
    if (in.state == StreamState::Stopped || in.state == StreamState::Connecting) {
        setHead(r, ReportStatus::NotStreamingYet, notStreamingYet(tr), {});
    } else if (in.state == StreamState::Reconnecting || in.state == StreamState::Error) {
        setHead(r, ReportStatus::ConnectionProblem, tr.translate("Connection problem"),
                in.state == StreamState::Reconnecting
                    ? tr.translate("Lost the connection to Sonvale. It keeps trying; if this stays, check this "
                                   "computer's internet connection and any VPN.")
                    : cannotReachSonvale(tr));
    } else if (live && relay.socketOpen && share == ShareCodeState::works) {
        // Ready needs both an open socket and a working code. A code that worked before the socket
        // closed falls through to the next case and is reported as a connection problem.
        setHead(r, ReportStatus::Working, tr.translate("Remote is ready"),
                tr.translate("Your share code works. Listeners anywhere can join with it."));
    } else if (live && !relay.socketOpen) {
        setHead(r, ReportStatus::ConnectionProblem, tr.translate("Connection problem"), cannotReachSonvale(tr));
    } else if (live) {
        // Here the socket is open and the code is waiting, notConfirmed or notRegistered. The last
        // has its own text; the other two share the unconfirmed one.
        setHead(r, ReportStatus::ConnectionProblem, tr.translate("Remote isn't ready yet"),
                share == ShareCodeState::notRegistered
                    ? tr.translate("Listeners can't join with the share code yet. Sonvale is registering it "
                                   "again. Run the check again in a few seconds.")
                    : tr.translate("The share code isn't confirmed yet. Run the check again in a few seconds."));
    }

    // An outbound firewall rule explains the problem better than the generic text.
    if (r.status == ReportStatus::ConnectionProblem && in.os == Os::Windows && relay.outboundBlocked) {
        // blocker may settle on another cause, so its text is taken only when it names the
        // outbound rule. The status stays ConnectionProblem; only the words change.
        const auto b = blocker(in, tr);
        if (b.kind == BlockerKind::OutboundRuleBlocksRemote) {
            r.title = b.title;
            r.detail = b.detail;
        }
    }

    // The dash survives for a stopped or connecting stream. A running stream with a closed socket
    // shows the same value as the Error state, in line with the headline they share.
    Row connection{ tr.translate("Sonvale connection"), kDash, RowState::Neutral };
    if (live && relay.socketOpen)
        connection = { connection.label, tr.translate("Connected"), RowState::Ok };
    else if (in.state == StreamState::Reconnecting)
        connection = { connection.label, tr.translate("Reconnecting"), RowState::Bad };
    else if (live || in.state == StreamState::Error)
        connection = { connection.label, tr.translate("Not reachable"), RowState::Bad };

    // The state is judged only while streaming. Otherwise a code that is already known is shown
    // plainly and stays Neutral, since nothing has tested it in this state.
    Row code{ tr.translate("Share code"), kDash, RowState::Neutral };
    if (live) {
        switch (share) {
        case ShareCodeState::waiting: code.value = tr.translate("Waiting"); break;
        case ShareCodeState::works:
            // The text is translated with its placeholder and filled afterwards, so the lookup key
            // doesn't change with the code.
            code.value = replaceAll(tr.translate("{CODE} | Works"), "{CODE}", relay.shareCode);
            code.state = RowState::Ok;
            break;
        // Stays Neutral: an unconfirmed code is not yet a failure, though the headline does ask
        // for another run.
        case ShareCodeState::notConfirmed:
            code.value = replaceAll(tr.translate("{CODE} | Not confirmed"), "{CODE}", relay.shareCode);
            break;
        case ShareCodeState::notRegistered:
            code.value = tr.translate("Not registered");
            code.state = RowState::Bad;
            break;
        }
    } else if (!relay.shareCode.empty()) {
        code.value = relay.shareCode;
    }

    Row audio{ tr.translate("Audio to Sonvale"), kDash, RowState::Neutral };
    // The order matters. No frame yet comes first, then a stalled stream, then skips, so old skips
    // don't hide that audio has stopped. A frame sent 3000 ms ago is still active and 3001 ms is
    // idle; an age of -1 becomes a huge unsigned number and so also reads as idle.
    if (live && relay.socketOpen) {
        if (relay.framesSent == 0)
            audio.value = tr.translate("Waiting for audio");
        else if (static_cast<std::uint64_t>(relay.lastFrameAgoMs) > kIdleAfterMs) // never sent counts as idle
            audio.value = tr.translate("Idle (no audio from your DAW)");
        else if (relay.framesSkipped > 0)
            audio.value = replaceAll(tr.translate("Sending, {N} skipped"), "{N}", std::to_string(relay.framesSkipped));
        else
            audio = { audio.label, tr.translate("Sending"), RowState::Ok };
    }

    // Unlike the audio row this one doesn't need an open socket, so the count stays visible when
    // the relay drops while the stream runs.
    Row frames{ tr.translate("Frames sent"), kDash, RowState::Neutral };
    if (live)
        frames = { frames.label, std::to_string(relay.framesSent),
                   relay.framesSent > 0 ? RowState::Ok : RowState::Neutral };

    // A negative handshake time means it was not measured and leaves the dash; 0 is a real
    // measurement and shows as 0 ms.
    Row response{ tr.translate("Sonvale response time"), kDash, RowState::Neutral };
    if (live && relay.socketOpen && relay.handshakeMs >= 0)
        response = { response.label, std::to_string(relay.handshakeMs) + " ms", RowState::Ok };

    Row listeners{ tr.translate("Listeners"), kDash, RowState::Neutral };
    if (live)
        listeners = { listeners.label, std::to_string(in.listeners),
                      in.listeners > 0 ? RowState::Ok : RowState::Neutral };

    // This order is what the user reads, and the tunnel row below is placed by its position in it.
    r.rows = { connection, code, audio, frames, response, listeners };
    if (live) {
        // Appended after the listeners, and left out when nobody was turned away.
        if (in.turnedAway > 0)
            r.rows.push_back({ tr.translate("Turned away"), std::to_string(in.turnedAway), RowState::Neutral });
        // Inserted at index 1, right under the connection row it explains. Moving the connection
        // row away from the front would separate the two.
        if (relay.socketOpen && relay.viaTunnel)
            r.rows.insert(r.rows.begin() + 1,
                          Row{ tr.translate("Remote"), tr.translate("Through Sonvale Connect"), RowState::Ok });
    }
}

// Returns the text and hands the row's colour back through rowState. The numbers must keep the
// same meaning as the name table in ReportText.cpp, or the sheet and the pasted report will
// disagree.
std::string serviceStateValue(int state, const Translator& tr, RowState& rowState)
{
    // Reset first, so the cases that don't set a state, and unknown numbers, leave the row Neutral
    // whatever the caller passed in.
    rowState = RowState::Neutral;
    switch (state) {
    case 1: return tr.translate("Ready");
    case 2: rowState = RowState::Ok; return tr.translate("On");
    case 3: return tr.translate("Off");
    case 4: return tr.translate("Not installed");
    case 5: rowState = RowState::Bad; return tr.translate("Not responding");
    case 6: rowState = RowState::Bad; return tr.translate("Not allowed to start");
    case 7: rowState = RowState::Bad; return tr.translate("Needs an update");
    case 8: rowState = RowState::Bad; return tr.translate("Blocked by firewall");
    default: return kDash;
    }
}

// Picks the advice for a blocked port from the most specific cause to the most general. The result
// still holds {DAW}, which buildWifi fills; {PORT} and {PROFILE} are filled here.
std::string firewallBlocksDetail(const Inputs& in, const Translator& tr)
{
    // Comes before the other Windows texts because their advice is to allow the program, which
    // would not help while a Block rule stands.
    if (in.os == Os::Windows && in.windowsCause == FirewallCause::BlockRule)
        return tr.translate("Windows Firewall has a Block rule for {DAW}, and a Block rule beats any Allow rule. "
                            "Open Windows Security > Firewall & network protection > Advanced settings > Inbound "
                            "Rules, right-click the Block rule for {DAW} and choose Disable Rule, then run the check "
                            "again.");
    // ufw's command only where ufw drops the port: elsewhere it lets nobody in.
    // The head speaks of the phones the link and QR code send; where IPv6
    // phones get past, it says so.
    if (ipv4PhonesDropped(in))
        return replaceAll(in.ufwIsTheFix
                              ? tr.translate("Your firewall does not let phones using IPv4 reach TCP port {PORT}, "
                                             "which this stream uses; the link and QR code send phones to this "
                                             "computer's IPv4 address. Allow incoming TCP connections on that port "
                                             "(with ufw: sudo ufw allow {PORT}/tcp), then run the check again.")
                              : tr.translate("Your firewall does not let phones using IPv4 reach TCP port {PORT}, "
                                             "which this stream uses; the link and QR code send phones to this "
                                             "computer's IPv4 address. Allow incoming TCP connections on that port, "
                                             "then run the check again."),
                          "{PORT}", std::to_string(in.port));
    // Reached when the drop is not limited to IPv4, so the text speaks of phones in general and
    // doesn't mention the link's address.
    if (in.os == Os::Other)
        return replaceAll(in.ufwIsTheFix
                              ? tr.translate("Your firewall does not let phones reach TCP port {PORT}, which this "
                                             "stream uses. Allow incoming TCP connections on that port (with ufw: "
                                             "sudo ufw allow {PORT}/tcp), then run the check again.")
                              : tr.translate("Your firewall does not let phones reach TCP port {PORT}, which this "
                                             "stream uses. Allow incoming TCP connections on that port, then run the "
                                             "check again."),
                          "{PORT}", std::to_string(in.port));
    // With Windows and Other ruled out, this text is written for the macOS settings.
    if (in.os != Os::Windows)
        return tr.translate("Open System Settings > Network > Firewall, allow {DAW}, then run the check again.");
    // A range test on the enum: it depends on the order in which FirewallCause declares its
    // values. Reordering them, or adding one in between, changes which causes get this advice.
    if (in.windowsCause >= FirewallCause::ProfileNotCovered && in.windowsCause <= FirewallCause::OtherPortsOnly) {
        const auto text = tr.translate("{DAW} is not allowed on this {PROFILE} network. Open Windows Security > "
                                       "Firewall & network protection > Allow an app through firewall > Change "
                                       "settings, tick {DAW} under both Private and Public, then run the check "
                                       "again. Or set this Wi-Fi to Private in Settings > Network & Internet > "
                                       "Wi-Fi > Properties.");
        // An unread profile is named Public in the text, so the sentence never shows an empty gap.
        return replaceAll(text, "{PROFILE}", in.networkProfile.empty() ? tr.translate("Public") : in.networkProfile);
    }
    return tr.translate("In Windows Security > Firewall & network protection, allow {DAW}, then run the check again.");
}

// Builds the Wi-Fi report. Firewall verdicts come first, then a lack of network, then the stream's
// state, then what phones have shown, and last the computer's own tests. The button flags depend
// on the chosen status, so they are set after the chain.
void buildWifi(Report& r, const Inputs& in, const Translator& tr)
{
    const auto noNetwork = [&] {
        setHead(r, ReportStatus::ConnectionProblem, tr.translate("Connection problem"),
                tr.translate("Connect this computer to Wi-Fi or Ethernet, then run the check again."));
    };
    // The server's own port did not answer a dial from this computer, which
    // has an address: only a server that does not listen is told to restart.
    const auto refusedHere = [&] {
        std::string detail;
        // Three outcomes: a known dead listener asks for a restart; a listener seen alive,
        // directly or by a local answer, points at a firewall; with neither known, the text offers
        // both. For example, portListening unknown with portAnswersLocally No gives the third.
        if (in.portListening == Tri::No)
            detail = tr.translate("The stream's server isn't accepting connections. Stop and start the stream, or "
                                  "restart the plug-in or your DAW, then run the check again.");
        else if (in.portListening == Tri::Yes || in.portAnswersLocally == Tri::Yes)
            detail = replaceAll(tr.translate("The stream's server is running, but connections to it are refused on "
                                             "this computer, most likely by a firewall. Allow incoming TCP "
                                             "connections on port {PORT}, then run the check again."),
                                "{PORT}", std::to_string(in.port));
        else
            detail = replaceAll(tr.translate("The stream's server doesn't answer on this computer. A firewall may be "
                                             "refusing connections on port {PORT}; if not, stop and start the "
                                             "stream, then run the check again."),
                                "{PORT}", std::to_string(in.port));
        setHead(r, ReportStatus::ConnectionProblem, tr.translate("Connection problem"), std::move(detail));
    };

    // Ahead of the per-program case, because allowing one program is no remedy while all incoming
    // connections are refused.
    if (in.blockAllIncoming) {
        setHead(r, ReportStatus::AllIncomingBlocked, tr.translate("All connections are blocked"),
                tr.translate("Nothing on this Wi-Fi can reach this computer. Check the firewall and any VPN, then "
                             "run the check again."));
    } else if (in.incoming == Incoming::Blocked && in.firewallOn) {
        // The advice must name the program that the firewall sees: the service when it accepts the
        // phones, otherwise the DAW.
        const std::string daw = in.serviceInUse ? kCompanion : shownDaw(in.dawName, tr);
        setHead(r, ReportStatus::FirewallBlocksHost,
                replaceAll(tr.translate("Your firewall is blocking {DAW}"), "{DAW}", daw),
                replaceAll(firewallBlocksDetail(in, tr), "{DAW}", daw));
    } else if (in.wifiAddress.empty()) {
        noNetwork();
    } else if (in.incoming == Incoming::Blocked) {
        // Blocked while no firewall is known to be on: there is no firewall setting to name, so
        // the text goes by what the server's port did.
        refusedHere();
    } else if (!in.streaming) {
        // Below this point the stream is running, so phone counts and self-tests can be judged.
        setHead(r, ReportStatus::NotStreamingYet, notStreamingYet(tr), {});
    } else if (in.phoneReports > 0 && in.phonesOverWifi == 0 && in.phoneReportAgeMs >= 0
               && in.phoneReportAgeMs <= kRecentReportMs) {
        // Needs a report with a known age of at most five minutes and no phone on Wi-Fi now. A
        // connected phone shows that the path works, so the next case then wins over the report.
        setHead(r, ReportStatus::PhoneFailedToConnect, tr.translate("A phone couldn't connect"),
                tr.translate("A phone tried to join this stream in the last few minutes but couldn't reach this "
                             "computer. A firewall, an antivirus app or the Wi-Fi itself is stopping it."));
    } else if (in.phonesOverWifi > 0) {
        // A phone that is listening outweighs the self-tests below, which is why this case
        // precedes them. The count gives way to a hint when the advert lacks an IPv4 address,
        // since other phones may still fail to use it.
        std::string detail;
        if (in.advertNoIpv4 && in.advertised == Tri::Yes)
            detail = tr.translate("Turn Wi-Fi off and on here, then run the check again.");
        else if (in.phonesOverWifi == 1)
            detail = tr.translate("1 device is listening over Wi-Fi right now.");
        else
            detail = replaceAll(tr.translate("{N} devices are listening over Wi-Fi right now."), "{N}",
                                std::to_string(in.phonesOverWifi));
        setHead(r, ReportStatus::Working, tr.translate("Connected over Wi-Fi"), detail);
    } else if (in.portAnswersLocally == Tri::No
               || (in.portAnswersLocally == Tri::Yes && in.selfConnectWifi == Tri::No)) {
        // Either the port doesn't answer locally, or it does but a dial to the computer's own LAN
        // address failed. If the local answer is unknown, a failed self-connect alone doesn't lead
        // here.
        refusedHere();
    } else {
        // No fault was found and no phone has proved the path, so readyHead words what is still
        // uncertain and supplies the notes.
        auto head = readyHead(in, tr);
        setHead(r, ReportStatus::ReadyOnThisComputer, std::move(head.title), std::move(head.cause));
        r.notes = std::move(head.notes);
    }

    r.rows = wifiRows(in, tr);

    using enum ReportStatus;
    // Also offered without a blocked headline when a firewall is on but its verdict is open,
    // except on Linux.
    r.offerFirewallSettings = r.status == FirewallBlocksHost || r.status == AllIncomingBlocked
                              || (in.firewallOn && in.incoming == Incoming::Undetermined && in.os != Os::Other);
    // Limited to the Windows service and to headlines that report a failure.
    r.offerDawConnection = in.os == Os::Windows && in.serviceInUse
                           && (r.status == FirewallBlocksHost || r.status == ConnectionProblem
                               || r.status == PhoneFailedToConnect);
    r.dawName = in.dawName;
}

} // namespace

// Tests the combined verdict; a drop that hits a single family is left to mdnsDroppedFamily.
bool firewallDropsMdns(const Inputs& in)
{
    return in.os == Os::Other && in.streaming && in.mdnsIncoming == Incoming::Blocked;
}

std::string mdnsDroppedFamily(const Inputs& in)
{
    // A drop over both families belongs to firewallDropsMdns, so it returns empty here and the two
    // never both apply.
    if (in.os != Os::Other || !in.streaming || in.mdnsIncoming == Incoming::Blocked)
        return {};
    if (in.mdnsIpv4 == Incoming::Blocked)
        return "IPv4";
    return in.mdnsIpv6 == Incoming::Blocked ? "IPv6" : "";
}

// Doesn't ask whether a stream is running. It can't be true together with ipv4PhonesDropped, since
// one needs incoming to differ from Blocked and the other needs it to be Blocked.
bool ipv6PhonesDropped(const Inputs& in)
{
    return in.os == Os::Other && in.incomingIpv6 == Incoming::Blocked && in.incoming != Incoming::Blocked
           && !in.blockAllIncoming;
}

bool ipv4PhonesDropped(const Inputs& in)
{
    // Where the LAN has no IPv6 address, IPv4 is the only family in use: its drop is the whole story.
    return in.os == Os::Other && in.incoming == Incoming::Blocked && in.incomingIpv4 == Incoming::Blocked
           && in.incomingIpv6 != Incoming::Blocked && in.ipv6InUse && !in.blockAllIncoming;
}

// Works down from the cause to the symptom, so that the user sees what to repair. Without a
// stream, or when the advert's state is unknown and no other case applies, the dash stays.
Row discoveryRow(const Inputs& in, const Translator& tr)
{
    Row bonjour{ in.os == Os::Other ? tr.translate("Found automatically (mDNS / DNS-SD)")
                                   : tr.translate("Found automatically (Bonjour)"),
                 kDash, RowState::Neutral };
    // A dead daemon explains a failed advert, and a firewall drop outranks a good self-lookup. The
    // one-family warning is skipped when nothing is advertised, because then no phone finds the
    // stream. The WrongPort comparison relies on the declared order of SelfLookup. OK is reached
    // on Linux only if mDNS was read as Allowed.
    if (in.streaming) {
        if (in.advertised == Tri::No && in.mdnsDaemonDown && in.os == Os::Other)
            bonjour = { bonjour.label,
                        in.mdnsBusUnreachable ? tr.translate("avahi-daemon out of reach")
                                              : tr.translate("avahi-daemon not running"),
                        RowState::Bad };
        // A phone's own query never gets in, whatever a browse here lists
        // (from announcements) or misses (its own queries dropped too).
        else if (firewallDropsMdns(in))
            bonjour = { bonjour.label, tr.translate("Blocked by the firewall (port 5353/udp)"), RowState::Bad };
        else if (in.bonjourSelfLookup == SelfLookup::NotListed)
            bonjour = { bonjour.label, tr.translate("Not listed"), RowState::Bad };
        // Phones using the other family still find it.
        else if (const auto family = mdnsDroppedFamily(in); !family.empty() && in.advertised != Tri::No)
            bonjour = { bonjour.label, replaceAll(tr.translate("Phones using {FAMILY} can't find it"), "{FAMILY}", family),
                        RowState::Warning };
        else if (in.bonjourSelfLookup >= SelfLookup::WrongPort || (in.advertised == Tri::Yes && in.advertNoIpv4))
            bonjour.value = tr.translate("Found, but some phones can't use it");
        // Not read: never OK. Where the firewall's rules were read, only their answer to mDNS is not known.
        else if (in.advertised == Tri::Yes && in.os == Os::Other && in.mdnsIncoming != Incoming::Allowed)
            bonjour.value = in.firewallRulesRead && in.firewallOn
                                ? tr.translate("Advertised (firewall read, mDNS unknown)")
                                : tr.translate("Advertised (firewall not checked)");
        else if (in.advertised == Tri::Yes)
            bonjour = { bonjour.label, tr.translate("OK"), RowState::Ok };
        else if (in.advertised == Tri::No)
            bonjour = { bonjour.label, tr.translate("Not advertised"), RowState::Bad };
    }
    return bonjour;
}

// Reads the inputs directly and not the chosen headline, so it can be called without building a
// report.
std::vector<Row> wifiRows(const Inputs& in, const Translator& tr)
{
    // Starts as Bad because without an address phones have nothing to dial. With two or more LAN
    // addresses all are listed in their given order; otherwise wifiAddress is shown alone.
    Row address{ in.qrAdapterIsWifi ? tr.translate("This computer's Wi-Fi address")
                                    : tr.translate("This computer's address"),
                 kDash, RowState::Bad };
    if (!in.wifiAddress.empty())
        address = { address.label, in.lanAddresses.size() < 2 ? in.wifiAddress : joined(in.lanAddresses, " | "),
                    RowState::Ok };

    // The IPv6 case is tested first because incoming may be Allowed at the same time, and the row
    // would then read OK. On Windows with its own firewall off and a security product present,
    // Allowed keeps the dash, as that product's filter was not read.
    Row incoming{ tr.translate("Incoming connections allowed"), kDash, RowState::Neutral };
    // Phones dialling the QR code's IPv4 address are not blocked (the head
    // speaks of them); those that resolve the IPv6 address are.
    if (ipv6PhonesDropped(in))
        incoming = { incoming.label, tr.translate("Phones using IPv6 can't connect"), RowState::Warning };
    else if (in.blockAllIncoming || in.incoming == Incoming::Blocked)
        incoming = { incoming.label, tr.translate("Blocked"), RowState::Bad };
    else if (in.incoming == Incoming::Allowed
             && !(in.os == Os::Windows && !in.firewallOn && !in.securityProduct.empty()))
        incoming = { incoming.label, tr.translate("OK"), RowState::Ok };

    // A port of 0 keeps the dash, which is Bad during a stream and Neutral otherwise.
    Row port{ tr.translate("Streaming port"), kDash, in.streaming ? RowState::Bad : RowState::Neutral };
    if (in.port > 0) {
        // Only a definite No marks the port as failing; an untested port shows its number as Ok.
        if (in.streaming && in.portAnswersLocally == Tri::No)
            port = { port.label,
                     std::to_string(in.port) + " "
                         + (in.portListening == Tri::Yes ? tr.translate("refused on this computer")
                                                         : tr.translate("not answering")),
                     RowState::Bad };
        else
            port = { port.label, std::to_string(in.port), RowState::Ok };
    }

    const auto bonjour = discoveryRow(in, tr);

    Row listeners{ tr.translate("Listeners"), kDash, RowState::Neutral };
    if (in.streaming)
        listeners = { listeners.label, std::to_string(in.listeners),
                      in.listeners > 0 ? RowState::Ok : RowState::Neutral };

    std::vector<Row> rows{ address, incoming, port, bonjour, listeners };
    if (in.serviceState != 0) {
        Row service{ kCompanion, {}, RowState::Neutral };
        // The call writes service.state through its reference while its return value becomes the
        // text.
        service.value = serviceStateValue(in.serviceState, tr, service.state);
        // Index 2 puts the service between the incoming and port rows. State 0 adds no row, so the
        // list has five or six entries.
        rows.insert(rows.begin() + 2, service);
    }
    return rows;
}

// Ranks the evidence: no code at all, then the lookup, then the relay's own confirmation. A lookup
// that found this session gives works even if codeConfirmed is No.
ShareCodeState shareCodeState(const RelayFacts& relay)
{
    if (relay.shareCode.empty())
        return relay.msSinceRelaySession >= kNotRegisteredAfterMs ? ShareCodeState::notRegistered
                                                                  : ShareCodeState::waiting;
    if (relay.lookup == ShareCodeLookup::NotFoundOrAnother)
        return ShareCodeState::notRegistered;
    if (relay.lookup == ShareCodeLookup::ThisSession)
        return ShareCodeState::works;
    // Without a lookup result only an explicit No counts against the code; an unknown confirmation
    // is taken as works.
    return relay.codeConfirmed == Tri::No ? ShareCodeState::notConfirmed : ShareCodeState::works;
}

// Combines the verdicts with failure first. The platform parameter is unnamed because it doesn't
// affect the result.
Incoming streamingIncoming(Os, bool selfConnectOk, bool loopbackOk, bool hasWifiAddress, Incoming preflight)
{
    // Every platform alike: a passing self-test never stands in for the
    // firewall's verdict (on Linux it runs over loopback and meets no filter).
    if (preflight == Incoming::Blocked)
        return Incoming::Blocked;
    // The server answers over loopback but not on the LAN address, so something in between refuses
    // it. This overrides even a preflight of Allowed.
    if (loopbackOk && hasWifiAddress && !selfConnectOk)
        return Incoming::Blocked;
    // With preflight Allowed, an address present and both self-tests failed, the server itself may
    // be down, so the result is Undetermined. Without an address the self-connect can't count
    // against Allowed.
    return preflight == Incoming::Allowed && !(hasWifiAddress && !selfConnectOk) ? Incoming::Allowed
                                                                                 : Incoming::Undetermined;
}

// Any mode other than Remote is built as Wi-Fi, and each call starts from a fresh Report.
Report build(const Inputs& in, const Translator& tr)
{
    Report report;
    if (in.mode == CheckMode::Remote)
        buildRemote(report, in, tr);
    else
        buildWifi(report, in, tr);
    return report;
}

} // namespace sonvale::checkconn
