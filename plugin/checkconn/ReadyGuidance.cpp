/*
 * Builds the guidance shown when the Wi-Fi check finds no blocker on this computer and no phone
 * has connected yet. readyGuidance first tests the conditions, then takes title, cause and notes
 * from readyHead, adds the steps and picks one button. readyHead starts from readyNotes and moves
 * any note that explains a failed row into the cause, comparing texts, so a note must come out the
 * same each time it is built from the same inputs. Nothing is stored here: the results follow from
 * the Inputs and the Translator.
 */
#include "plugin/checkconn/ReadyGuidance.h"

#include "plugin/checkconn/CheckSettings.h"
#include "plugin/checkconn/ReportRules.h"

namespace sonvale::checkconn {
namespace {

// Stands in for the DAW's name on Windows when the service is in use.
constexpr const char* kCompanion = "Sonvale Connect";
// Five minutes.
constexpr std::int64_t kRecentReportMs = 300000;

// True while a phone's report is at most five minutes old and no phone is on Wi-Fi. A negative age
// does not count as recent, and an age of exactly 300000 ms still does.
bool recentPhoneReport(const Inputs& in)
{
    return in.phoneReports > 0 && in.phonesOverWifi == 0 && in.phoneReportAgeMs >= 0
           && in.phoneReportAgeMs <= kRecentReportMs;
}

// Any sign of a real blocker, or of a phone that connected or reported lately, rules the guidance
// out. An undetermined firewall verdict does not; readyHead and readyNotes word that case.
bool readyConditionsHold(const Inputs& in)
{
    if (in.mode != CheckMode::WiFi || in.blockAllIncoming || in.incoming == Incoming::Blocked || in.wifiAddress.empty()
        || !in.streaming)
        return false;
    if (recentPhoneReport(in) || in.phonesOverWifi > 0)
        return false;
    // A failed self-connection counts only when the port is known to answer locally. With
    // portAnswersLocally neither Yes nor No, selfConnectWifi No still lets the guidance through.
    return in.portAnswersLocally != Tri::No && !(in.portAnswersLocally == Tri::Yes && in.selfConnectWifi == Tri::No);
}

// Why the firewall's verdict is not known: its rules could not be read, or
// one of them, read, cannot be judged.
std::string unreadFirewallNote(const Inputs& in, const Translator& tr)
{
    if (in.firewallRulesRead && in.firewallOn)
        return tr.translate("This check read the firewall rules but couldn't tell from them whether phones are let "
                            "in.");
    return tr.translate("This check couldn't read the firewall settings, so it can't tell whether phones are let in.");
}

// Why phones can't find the stream automatically, when they can't; else empty.
std::string discoveryNote(const Inputs& in, const Translator& tr)
{
    // With the daemon down, opening port 5353 would not make the stream visible, so this keeps the
    // firewall note from hiding the daemon notes below.
    const bool daemonDown = in.advertised == Tri::No && in.mdnsDaemonDown && in.os == Os::Other;
    if (firewallDropsMdns(in) && !daemonDown)
        return tr.translate("Phones can't find this stream automatically because the firewall drops their mDNS "
                            "queries (port 5353/udp). Allow incoming UDP on port 5353, or scan the QR code instead.");
    // Applies only when the advert is not known to be missing; if it is, phones of both families
    // are affected and a later note says so.
    if (const auto family = mdnsDroppedFamily(in); !family.empty() && in.advertised != Tri::No)
        return replaceAll(tr.translate("Phones using {FAMILY} can't find this stream automatically: the firewall "
                                       "drops their mDNS queries over {FAMILY} (port 5353/udp)."),
                          "{FAMILY}", family);
    if (in.advertised != Tri::No)
        return {};
    // Must come before the plain daemon test, which holds in this case too and would say that
    // avahi-daemon is not running.
    if (in.mdnsDaemonDown && in.mdnsBusUnreachable && in.os == Os::Other)
        return tr.translate("Phones can't find this stream automatically because Sonvale can't reach avahi-daemon "
                            "from this DAW: the system message bus is out of its reach. Scan the QR code instead.");
    if (in.mdnsDaemonDown && in.os == Os::Other)
        return tr.translate("Phones can't find this stream automatically because avahi-daemon is not running on "
                            "this computer. Scan the QR code instead.");
    return tr.translate("Phones can't find this stream automatically. Scan the QR code instead.");
}

// Why phones using IPv6 can't connect, when only they are dropped; else empty.
std::string ipv6Note(const Inputs& in, const Translator& tr)
{
    if (!ipv6PhonesDropped(in))
        return {};
    // Placeholders are filled after translation, so the text looked up is the same for every port.
    return replaceAll(tr.translate("Phones using IPv6 can't connect: the firewall drops IPv6 connections to TCP port "
                                   "{PORT}."),
                      "{PORT}", std::to_string(in.port));
}

} // namespace

std::vector<std::string> readySteps(const Translator& tr)
{
    return {
        tr.translate("Put the phone on the same Wi-Fi as this computer, not a guest network."),
        tr.translate("Turn off any VPN on the phone."),
        tr.translate("iPhone or iPad: open Sonvale's page in Settings and turn on the switch that lets it find devices."),
    };
}

// Empty without a second network or a Wi-Fi address; an unnamed adapter is shown as "Wi-Fi".
std::string twoNetworksLine(const Inputs& in, const Translator& tr)
{
    if (!in.twoNetworks || in.wifiAddress.empty())
        return {};
    auto text = tr.translate("This computer is on two networks. The QR code points to {ADDRESS} on {ADAPTER}. "
                             "Your phone must be on that same network.");
    text = replaceAll(text, "{ADDRESS}", in.wifiAddress);
    return replaceAll(text, "{ADAPTER}", in.qrAdapter.empty() ? "Wi-Fi" : in.qrAdapter);
}

// Gives at most one line per address, with the firewall's block ahead of a missing answer. An
// address that is merely untested gets no line.
std::vector<std::string> otherAddrLines(const Inputs& in, const Translator& tr)
{
    std::vector<std::string> lines;
    for (const auto& other : in.otherAddrs) {
        if (other.address.empty())
            continue;
        const auto address = other.adapter.empty() ? other.address : other.address + " (" + other.adapter + ")";
        // The text needs a profile name. A block without one falls through to the answer test and
        // is mentioned only if the address does not answer.
        if (other.firewallBlocks && !other.profile.empty()) {
            auto text = tr.translate("Windows Firewall blocks {ADDRESS}, a {PROFILE} network, so phones on that "
                                     "network can't connect.");
            text = replaceAll(text, "{ADDRESS}", address);
            lines.push_back(replaceAll(text, "{PROFILE}", other.profile));
        } else if (other.answers == Tri::No) {
            auto text = tr.translate("This computer doesn't answer at {ADDRESS}. Phones on that network can't connect.");
            lines.push_back(replaceAll(text, "{ADDRESS}", address));
        }
    }
    return lines;
}

// The order is a ranking, because readyGuidance shows just the first two notes that readyHead
// leaves: firewall matters first, then IPv6, discovery and the other networks.
std::vector<std::string> readyNotes(const Inputs& in, const Translator& tr)
{
    std::vector<std::string> notes;
    if (in.securityProductFound) {
        const std::string daw = (in.serviceInUse && in.os == Os::Windows) ? kCompanion : shownDaw(in.dawName, tr);
        std::string text;
        // From the most to the least specific: a product known by name, one merely seen running,
        // then a firewall app without a name.
        if (!in.securityProduct.empty()) {
            text = tr.translate("{PRODUCT} may be blocking {DAW}. This check can't see what it lets through. "
                                "If a phone can't connect, allow {DAW} in {PRODUCT}.");
            text = replaceAll(text, "{PRODUCT}", in.securityProduct);
        } else if (!in.runningProduct.empty()) {
            text = tr.translate("{PRODUCT} is running on this computer, and some antivirus apps also filter Wi-Fi. "
                                "If a phone can't connect, allow {DAW} in {PRODUCT}.");
            text = replaceAll(text, "{PRODUCT}", in.runningProduct);
        } else {
            text = tr.translate("A firewall app on this computer may be blocking {DAW}. If a phone can't connect, "
                                "open it and allow {DAW}.");
        }
        notes.push_back(replaceAll(text, "{DAW}", daw));
    }

    // At most one of these three is added, so a policy or a pending macOS prompt takes the place
    // of the general "couldn't tell" note.
    if (in.os == Os::Windows && in.windowsCause == FirewallCause::GroupPolicy) {
        const auto text = tr.translate("This PC's firewall is set by your organization. Ask whoever manages this PC "
                                       "to allow {DAW}.");
        notes.push_back(replaceAll(text, "{DAW}", in.serviceInUse ? kCompanion : shownDaw(in.dawName, tr)));
    } else if (in.os == Os::MacOs && in.firewallWouldAsk) {
        const auto text = tr.translate("The macOS Firewall has no setting for {DAW} yet. If macOS asks whether {DAW} "
                                       "may accept incoming connections, click Allow. Or add it in Firewall Options.");
        notes.push_back(replaceAll(text, "{DAW}", shownDaw(in.dawName, tr)));
    } else if (in.incoming == Incoming::Undetermined) {
        notes.push_back(unreadFirewallNote(in, tr));
    }
    if (auto note = ipv6Note(in, tr); !note.empty())
        notes.push_back(std::move(note));

    if (auto note = discoveryNote(in, tr); !note.empty())
        notes.push_back(std::move(note));
    if (auto line = twoNetworksLine(in, tr); !line.empty())
        notes.push_back(std::move(line));
    for (auto& line : otherAddrLines(in, tr))
        notes.push_back(std::move(line));
    return notes;
}

ReadyHead readyHead(const Inputs& in, const Translator& tr)
{
    ReadyHead head;
    head.notes = readyNotes(in, tr);
    // On this platform readyNotes has added the same unread-firewall note, so it becomes the cause
    // and is erased from the notes to avoid saying it twice. The rows are not examined in this
    // case.
    if (in.os == Os::Other && in.incoming == Incoming::Undetermined) {
        head.title = tr.translate("Couldn't check the firewall");
        head.cause = unreadFirewallNote(in, tr);
        std::erase(head.notes, head.cause);
        return head;
    }
    head.title = tr.translate("Ready on this computer");
    // "Looks right" only when no row of the report failed or warns; otherwise
    // the head names what did: the note that says it (not repeated below),
    // else the row.
    std::string failed;
    // Rows are recognised by their translated label. One that matches neither label is described
    // by its own label and value.
    const auto discovery = discoveryRow(in, tr);
    const auto incomingLabel = tr.translate("Incoming connections allowed");
    for (const auto& row : wifiRows(in, tr)) {
        if (row.state != RowState::Bad && row.state != RowState::Warning)
            continue;
        std::string what = row.label + ": " + row.value + ".";
        auto note = row.label == discovery.label ? discoveryNote(in, tr)
                    : row.label == incomingLabel ? ipv6Note(in, tr)
                                                 : std::string();
        // A note explains more than the row does, so it replaces the row's text and leaves the
        // list. The erase has to come before the move, which empties note.
        if (!note.empty()) {
            std::erase(head.notes, note);
            what = std::move(note);
        }
        if (!failed.empty())
            failed += ' ';
        failed += what;
    }
    // With two failed rows the cause is both texts joined by a space. The "looks right" text needs
    // every row to be free of Bad and Warning.
    head.cause = !failed.empty() ? failed
                                 : tr.translate("Everything this check can see on this computer looks right. No "
                                                "phone has connected yet. If a phone can't find or join the stream:");
    return head;
}

// Returns a default Blocker when the conditions do not hold, so a caller has to look at its kind
// before showing it.
Blocker readyGuidance(const Inputs& in, const Translator& tr)
{
    Blocker guide;
    if (!readyConditionsHold(in))
        return guide;

    guide.kind = BlockerKind::ReadyGuidance;
    guide.scope = BlockerScope::Guidance;
    // Only title and cause are moved out of head; its notes are still read below.
    auto head = readyHead(in, tr);
    guide.title = std::move(head.title);
    guide.cause = std::move(head.cause);
    guide.steps = readySteps(tr);
    // Linux: the firewall is on or could not be read and its verdict is not
    // known: the port to allow, as a check to make (ufw's command where ufw
    // is the firewall in question).
    if (in.os == Os::Other && in.incoming == Incoming::Undetermined && (in.firewallOn || in.firewallUnread)
        && in.port > 0) {
        const auto text = in.ufwIsTheFix ? tr.translate("Check that your firewall lets phones in on TCP port {PORT}. "
                                                        "With ufw: sudo ufw allow {PORT}/tcp")
                                         : tr.translate("Check that your firewall lets phones in on TCP port {PORT}.");
        // Goes ahead of the general phone steps. With port 7000 and ufw the step ends in "sudo ufw
        // allow 7000/tcp".
        guide.steps.insert(guide.steps.begin(), replaceAll(text, "{PORT}", std::to_string(in.port)));
    }
    // With three notes the third is not shown, which is why their order in readyNotes matters.
    const auto& notes = head.notes;
    if (notes.size() == 1)
        guide.note = notes[0];
    else if (notes.size() >= 2)
        guide.note = notes[0] + " " + notes[1];
    // The default button; the branches below replace it where there is something better to open.
    guide.buttonLabel = tr.translate("Run again");
    guide.action = BlockerAction::None;

    if (in.securityProductFound)
        guide.programPath = in.hostAppPath;
    // Returns at once so that the product's help page is not replaced by the Windows Firewall
    // button below.
    if (in.os == Os::Windows && !in.productHelpKey.empty()) {
        guide.helpLink = firewallHelpUrl(in.productHelpKey);
        guide.buttonLabel = tr.translate("Show me how");
        guide.action = BlockerAction::OpenHelpLink;
        return guide;
    }
    // Offers the system's firewall settings only when the firewall is on and its verdict unknown.
    // Other systems keep "Run again", since their advice is the step added above.
    if (in.incoming == Incoming::Undetermined && in.firewallOn) {
        if (in.os == Os::MacOs) {
            guide.buttonLabel = tr.translate("Open Firewall settings");
            guide.action = BlockerAction::OpenFirewallSettings;
        } else if (in.os == Os::Windows) {
            guide.buttonLabel = tr.translate("Open Windows Firewall");
            guide.action = BlockerAction::OpenWindowsFirewall;
        }
    }
    return guide;
}

} // namespace sonvale::checkconn
