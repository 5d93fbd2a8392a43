/*
 * Writes a check as plain text that can be pasted elsewhere. reportText adds a common head, then
 * the Remote or the Wi-Fi section by mode, then the rows of the finished Report and any events and
 * extra lines. All of it goes through one Lines object, which cleans text as it is appended. The
 * fixed labels and values here are English, while titles, notes and rows arrive from the Report
 * already worded. The Report should come from the same Inputs, or its result will contradict the
 * raw facts printed beside it.
 */
#include "plugin/checkconn/ReportText.h"

#include "plugin/checkconn/RelayFirewall.h"
#include "plugin/checkconn/ReportRules.h"

#include "platform/Log.h"

#include <algorithm>
#include <ctime>
#include <string_view>

namespace sonvale::checkconn {
namespace {

// Keeps a test that gave no result apart from one that failed.
std::string tri(Tri value)
{
    return value == Tri::Yes ? "yes" : value == Tri::No ? "no" : "unknown";
}

std::string yesNo(bool value)
{
    return value ? "yes" : "no";
}

// A report is pasted into terminals and mail: control bytes in a name, an
// interface or a peer's words are written as the log writes them (\xNN),
// while names in any script stay readable.
std::string pasteSafe(std::string_view text)
{
    return log::escaped(text, std::string_view::npos, log::Keep::readableUtf8);
}

// Line breaks become spaces before pasteSafe runs, so a value with several lines stays readable on
// one line and can't pass for a further item.
std::string oneLine(std::string text)
{
    for (auto& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return pasteSafe(text);
}

// Collects the report in order. Callers choose item for a single label and value, and raw for text
// whose line breaks must survive.
class Lines {
public:
    // The label is cleaned as well, because some labels carry outside data, such as another
    // adapter's address or a translated row name.
    void item(const std::string& label, const std::string& value)
    {
        text += oneLine(label) + ": " + oneLine(value) + "\n";
    }
    // Adds a blank line before the title and doesn't clean it, so titles should be literals from
    // the code.
    void section(const char* title) { text += std::string("\n-- ") + title + " --\n"; }
    // Lines of their own (events, the popup's lines): each is made safe, the
    // breaks between them stay.
    void raw(std::string_view more)
    {
        for (std::size_t at = 0; at < more.size();) {
            // find gives npos when no break is left, and min turns that into the end of the text.
            // For "a\nb" the first pass writes a and a break, the second writes b without one.
            const auto end = std::min(more.find('\n', at), more.size());
            text += pasteSafe(more.substr(at, end - at));
            if (end < more.size())
                text += '\n';
            // Steps over the break. After the last piece this is one past the size, which ends the
            // loop, so a closing break adds no extra empty line.
            at = end + 1;
        }
    }
    std::string text;
};

std::string streamState(StreamState state)
{
    switch (state) {
    case StreamState::Connecting: return "Connecting";
    case StreamState::Streaming: return "Streaming";
    case StreamState::Reconnecting: return "Reconnecting";
    case StreamState::Error: return "Error";
    default: return "Stopped";
    }
}

// Prints the relay facts as measured, without the judgement that shareCodeState and buildRemote
// put on them, and ends with one derived line on how far the network reaches.
void remoteSection(Lines& out, const Inputs& in)
{
    const auto& relay = in.relay;
    out.section("Remote (relay)");
    out.item("Share code", relay.shareCode.empty() ? "none" : relay.shareCode);
    out.item("Share code confirmed by the relay", tri(relay.codeConfirmed));
    out.item("Share code lookup (GET /pair)",
             relay.lookup == ShareCodeLookup::ThisSession         ? "resolves to this session"
             : relay.lookup == ShareCodeLookup::NotFoundOrAnother ? "not found or another session"
                                                                  : "not checked");
    out.item("Relay URL", relay.relayUrl);
    out.item("Relay connection", relay.socketOpen ? "open" : "closed");
    out.item("Relay route", relay.viaTunnel ? "Sonvale Connect tunnel" : "direct");
    out.item("Last relay error",
             relay.lastError.empty() ? "none" : relay.lastError + " (" + formatStamp(relay.lastErrorAtMs) + ")");
    out.item("Relay drops since Start", std::to_string(relay.relayDrops));
    out.item("Frames sent", std::to_string(relay.framesSent) + " (" + std::to_string(relay.bytesSent) + " bytes)");
    out.item("Frames acked", "not reported by the relay");
    out.item("Frames skipped (uplink backed up)", std::to_string(relay.framesSkipped));
    out.item("Uplink queue", std::to_string(relay.uplinkQueueBytes) + " bytes");
    // A negative age means no frame was sent. The row in the sheet shows the same value as idle or
    // waiting.
    out.item("Last frame sent",
             relay.lastFrameAgoMs < 0 ? "never" : std::to_string(relay.lastFrameAgoMs) + " ms ago");
    out.item("Relay handshake time",
             relay.handshakeMs < 0 ? "not measured" : std::to_string(relay.handshakeMs) + " ms");
    out.item("Relay TCP connect (this computer)", tri(relay.relayTcp));
    // The public host matters only when the relay failed: it tells a dead network from a relay
    // that doesn't answer.
    if (relay.relayTcp == Tri::No)
        out.item("Public host TCP connect", tri(relay.publicTcp));
    if (in.os == Os::Windows)
        out.item("Outbound firewall block",
                 relay.outboundBlocked
                     ? "yes, rule \"" + (relay.outboundRuleName.empty() ? "unnamed" : relay.outboundRuleName) + "\""
                     : "none found");
    // Derived from the two dials and the firewall. With relayTcp No, no outbound rule and
    // publicTcp Yes, it reads that the network works but the relay does not answer; with both No,
    // there is no network.
    std::string reach;
    if (relay.relayTcp == Tri::NoResult)
        reach = "unknown";
    else if (relay.relayTcp == Tri::Yes)
        reach = "relay reachable";
    else if (in.os == Os::Windows && relay.outboundBlocked)
        reach = "blocked by an outbound firewall rule";
    else
        reach = relay.publicTcp == Tri::Yes  ? "network works, relay does not answer"
                : relay.publicTcp == Tri::No ? "no network (relay and public host fail)"
                                             : "unknown";
    out.item("Relay reach (derived)", reach);
    out.item("Wi-Fi server", "not used in Remote mode");
}

// Stable words for the numbers that serviceStateValue turns into translated text. A new state
// needs an entry in both places and a higher upper bound here.
std::string serviceName(int state)
{
    static const char* const kNames[] = { "not_applicable", "ready",        "on",          "off",
                                          "not_installed",  "not_responding", "not_allowed", "needs_update",
                                          "blocked_by_firewall" };
    // The check keeps the index inside the nine names; a number outside 0 to 8 reads like state 0.
    return (state >= 0 && state <= 8) ? kNames[state] : "not_applicable";
}

// Names the raw cause, more finely than the sheet, where several causes share one piece of advice.
std::string windowsCauseText(FirewallCause cause)
{
    using enum FirewallCause;
    switch (cause) {
    case BlockRule: return "Block rule for the DAW";
    case ProfileNotCovered: return "Allow rule does not cover this profile";
    case DefaultBlocks: return "no rule for the DAW, and the network's default is Block";
    case OtherPortsOnly: return "Allow rule for the DAW covers other ports, not this one";
    case GroupPolicy: return "group policy overrides the local rules (not judged)";
    default: return "none found";
    }
}

std::string bonjourLookupText(SelfLookup lookup)
{
    using enum SelfLookup;
    switch (lookup) {
    case Ok: return "listed, port matches, address ok";
    case NotListed: return "not listed";
    case WrongPort: return "listed, wrong port";
    case NoAddress: return "listed, host has no address";
    case LinkLocalOnly: return "listed, link-local address only";
    default: return "not run";
    }
}

const char* incomingWord(Incoming incoming)
{
    return incoming == Incoming::Allowed ? "allowed" : incoming == Incoming::Blocked ? "blocked" : "unknown";
}

// A verdict that holds for one family's phones only says which.
std::string oneFamilyBlocked(const std::string& family, Incoming other)
{
    return "blocked for " + family + ", " + incomingWord(other) + " for " + (family == "IPv6" ? "IPv4" : "IPv6");
}

// Prints the facts behind the Wi-Fi rows in more detail. Values that were not read are named as
// such, so that a reader doesn't take them for a negative result.
void wifiSection(Lines& out, const Inputs& in, const HostFacts& facts)
{
    out.section("Wi-Fi");
    out.item("Wi-Fi address", in.wifiAddress.empty() ? "none" : in.wifiAddress);
    // These details are printed only with two or more addresses, because the line above already
    // covers a single one.
    if (in.lanAddresses.size() >= 2) {
        std::string all;
        for (std::size_t i = 0; i < in.lanAddresses.size(); ++i)
            all += (i ? " | " : "") + in.lanAddresses[i];
        out.item("All addresses (QR first)", all);
        out.item("On two networks", yesNo(in.twoNetworks));
        if (in.os == Os::Windows && !in.networkProfile.empty())
            out.item("QR address adapter profile", in.networkProfile);
        for (const auto& other : in.otherAddrs)
            out.item("Other address " + other.address,
                     (other.adapter.empty() ? "?" : other.adapter) + " | profile "
                         + (other.profile.empty() ? "not read" : other.profile) + " | firewall blocks "
                         + yesNo(other.firewallBlocks) + " | answers " + tri(other.answers));
    }
    out.item("Port", facts.portText);
    out.item("Port answers on this computer", tri(in.portAnswersLocally));
    // When IPv6 alone is dropped, in.incoming holds for the IPv4 phones, so it is passed as the
    // other family's verdict. In the reverse case the IPv6 verdict is read from its own field.
    out.item("Incoming connections", ipv6PhonesDropped(in)   ? oneFamilyBlocked("IPv6", in.incoming)
                                     : ipv4PhonesDropped(in) ? oneFamilyBlocked("IPv4", in.incomingIpv6)
                                                             : incomingWord(in.incoming));
    if (in.os == Os::Other) {
        // The firewall's answer for each family phones dial, and for their mDNS queries.
        out.item("Firewall for IPv4 / IPv6 phones",
                 std::string(incomingWord(in.incomingIpv4)) + " / "
                     + (in.ipv6InUse ? incomingWord(in.incomingIpv6) : "not used (no IPv6 address)"));
        // Similar to mdnsDroppedFamily but without its demand for a running stream, so the
        // firewall's answer is also reported while stopped. A drop over both families leaves this
        // empty and prints as plain blocked.
        const std::string family = in.mdnsIncoming == Incoming::Blocked ? ""
                                   : in.mdnsIpv4 == Incoming::Blocked ? "IPv4"
                                   : in.mdnsIpv6 == Incoming::Blocked ? "IPv6"
                                                                      : "";
        out.item("Firewall for mDNS queries (5353/udp)",
                 family.empty() ? incomingWord(in.mdnsIncoming)
                                : oneFamilyBlocked(family, family == "IPv6" ? in.mdnsIpv4 : in.mdnsIpv6));
    }
    // An unread firewall is neither on nor off.
    const bool unread = in.os == Os::Other && in.firewallUnread && !in.firewallOn;
    out.item("Firewall on", unread ? "unknown" : yesNo(in.firewallOn));
    if (!in.securityProduct.empty())
        out.item("Security Center firewall product",
                 in.securityProduct
                     + ((in.os == Os::Windows && !in.firewallOn)
                            ? " (Windows Firewall is off: this product may filter, not readable)"
                            : ""));
    out.item("Block all incoming", yesNo(in.blockAllIncoming));
    if (in.os == Os::Windows) {
        out.item("Network profile", in.networkProfile.empty() ? "unknown" : in.networkProfile);
        out.item("Windows firewall cause", windowsCauseText(in.windowsCause));
    }
    // State 0 means the service plays no part here, and then none of its lines are printed.
    if (const int service = in.serviceState; service != 0) {
        out.item("Sonvale Connect", serviceName(service));
        // State 2 (on) carries phones through the service, and 5 to 8 are its failure states. The
        // rest, such as off or not installed, leave the plug-in's own server as the path.
        out.item("Wi-Fi path", service == 2 ? "service" : (service >= 5 && service <= 8) ? "unavailable" : "direct");
        if (!in.serviceLastFailure.empty())
            out.item("Sonvale Connect last failure", in.serviceLastFailure);
        if (in.serviceVersion != 0)
            out.item("Sonvale Connect version", std::to_string(in.serviceVersion));
        // The loopback port and the service's own rules are printed only while it is on.
        if (service == 2) {
            out.item("Plugin server (loopback port)",
                     in.serviceLoopbackPort <= 0 ? "none" : std::to_string(in.serviceLoopbackPort));
            out.item("Sonvale Connect firewall rules", tri(in.serviceFirewallRules));
        }
    }
    // The service's name as the system here calls it.
    const std::string discovery = in.os == Os::Other ? "mDNS / DNS-SD" : "Bonjour";
    // Text supplied in facts wins; the bare yes, no or unknown is the fallback.
    out.item(discovery, facts.bonjour.empty() ? tri(in.advertised) : facts.bonjour);
    out.item("Advert has no IPv4 (some phones cannot use it)", yesNo(in.advertNoIpv4));
    out.item(discovery + " self-lookup", bonjourLookupText(in.bonjourSelfLookup));
    out.item("Self-connect to Wi-Fi address", tri(in.selfConnectWifi));
    out.item("Phones connected over Wi-Fi", std::to_string(in.phonesOverWifi));
    std::string reports = "none";
    // Lists reports of any age, while the headline considers only recent ones, so an old report
    // can appear here beside a ready result.
    if (in.phoneReports >= 1) {
        reports = std::to_string(in.phoneReports) + ", newest "
                  + (in.phoneReportReason.empty() ? "no reason" : in.phoneReportReason);
        // Whole seconds, rounded down: 59999 ms prints as 59 s. A negative age is unknown and is
        // left out.
        if (in.phoneReportAgeMs >= 0)
            reports += ", " + std::to_string(in.phoneReportAgeMs / 1000) + " s ago";
    }
    out.item("Phone reports (could not reach this computer)", reports);
    // Needs a self-connect that really ran. In the call an unknown local answer is passed as
    // false, the same as a failed one.
    if (in.streaming && in.selfConnectWifi != Tri::NoResult)
        out.item("Third-party firewall (inferred)",
                 thirdPartyFirewallLikely(in.portAnswersLocally == Tri::Yes, !in.wifiAddress.empty(),
                                          in.selfConnectWifi == Tri::Yes, in.blockAllIncoming, in.windowsCause)
                     ? "may be blocking (server answers on this computer, not on the Wi-Fi address, OS firewall "
                       "explains nothing)"
                     : "no sign");
}

} // namespace

// Formats milliseconds since the epoch in the computer's local time. Zero, negative or
// unconvertible times give an empty string and no made-up date.
std::string formatStamp(std::int64_t ms)
{
    if (ms <= 0)
        return {};
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // localtime_r fills this caller-owned struct, so calls on several threads don't share the
    // static buffer that localtime uses.
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return {};
    char text[64];
    // strftime returns the length without the closing zero. This format needs 19 characters for a
    // four-digit year, well within the buffer.
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

// Writes general facts first, then the section for the mode, then the judged rows, and the free
// text last because its length and form vary.
std::string reportText(const Inputs& in, const Report& report, const HostFacts& facts)
{
    Lines out;
    out.raw("Sonvale connection report\n");
    out.item("Time", facts.time);
    out.item("Plugin", "Sonvale v" + facts.version + " (" + facts.plugin + ")");
    out.item("Host DAW", facts.host);
    out.item("OS", facts.os);
    out.item("Mode", in.mode == CheckMode::Remote ? "Remote" : "Wi-Fi");
    out.item("Stream state", streamState(in.state));
    out.item("Codec", facts.codec);
    out.item("Stream name", facts.streamName);
    // Some headlines, such as the one for a stream not yet started, have no detail; the dash is
    // then dropped with it.
    out.item("Check result", report.detail.empty() ? report.title : report.title + " - " + report.detail);
    for (const auto& note : report.notes)
        out.item("Check note", note);

    if (in.mode == CheckMode::Remote)
        remoteSection(out, in);
    else
        wifiSection(out, in, facts);

    out.item("Listeners", std::to_string(in.listeners));
    out.item("Local IPs", facts.localIps.empty() ? "none" : facts.localIps);
    out.section("Checks");
    for (const auto& row : report.rows) {
        // Each mark is five characters wide with its trailing space, so the row labels line up.
        // Neutral takes the last one.
        const char* mark = row.state == RowState::Ok        ? "[ok] "
                           : row.state == RowState::Bad     ? "[!!] "
                           : row.state == RowState::Warning ? "[! ] "
                                                            : "[--] ";
        out.item(mark + row.label, row.value);
    }
    if (!facts.events.empty()) {
        out.section("Recent events");
        out.raw(facts.events);
    }
    // The leading break keeps the extra text off the last line when the events end without one;
    // otherwise it leaves a blank line between them.
    if (!facts.extra.empty())
        out.raw("\n" + facts.extra);
    return out.text;
}

} // namespace sonvale::checkconn
