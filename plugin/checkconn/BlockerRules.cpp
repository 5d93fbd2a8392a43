/*
 * Turns the facts of one check into a single finished Blocker, with its texts, steps and button,
 * or into an empty one. blocker() settles which name stands for {DAW}, then passes the facts to
 * the Remote list or the Wi-Fi list, as the mode says. Both lists are chains of early returns, so
 * the order of their tests is the priority. When a firewall rule is to blame,
 * firewallRuleBlocker() writes the result, otherwise kindBlocker() does. Nothing is kept between
 * calls: winAllowFallback() judges the facts again and then rewrites one kind.
 */
#include "plugin/checkconn/BlockerRules.h"

#include "plugin/checkconn/CheckSettings.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/RelayFirewall.h"
#include "plugin/relay/RelayEndpoint.h"

#include <strings.h>

namespace sonvale::checkconn {
namespace {

constexpr const char* kCompanion = "Sonvale Connect";
constexpr const char* kCompanionExe = "SonvaleNetwork.exe";
// Five minutes (5 * 60 * 1000 ms). The PhoneFailedToConnect text says "in the last few minutes",
// so a much larger value would make that text untrue.
constexpr std::int64_t kRecentReportMs = 300000;

// Compares without regard to case, so the profiles "public" and "PUBLIC" both match "Public". An
// empty profile matches neither "Public" nor "Private" and leaves both profile rules out.
bool equalsIgnoringCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string runAgainStep(const Translator& tr)
{
    return tr.translate("Come back here and click Run again.");
}

// The reported path wins because it is what the user has to pick in the firewall app; the bare
// file name only stands in when no path was reported.
std::string companionExe(const Inputs& in)
{
    return in.serviceExe.empty() ? kCompanionExe : in.serviceExe;
}

// Fills only {EXE}: the companion's name is written out in the text, so this step reads the same
// whatever dawName holds.
std::string allowCompanionStep(const Inputs& in, const Translator& tr)
{
    return replaceAll(tr.translate("Allow Sonvale Connect ({EXE}) for incoming connections on private networks."),
                      "{EXE}", companionExe(in));
}

// Kinds 1 and 2: a named (or unnamed) Windows Firewall rule.
Blocker firewallRuleBlocker(const Inputs& in, const Translator& tr, bool remote, const std::string& name)
{
    // The quotation marks belong to the replacement, not to the translated texts. An empty name
    // stays empty instead of becoming a pair of quotes, and the branches below then choose texts
    // without {RULE}.
    const auto rule = name.empty() ? std::string() : "\"" + name + "\"";
    const auto f = [&](const std::string& text) { return fill(text, in, rule); };
    Blocker b;
    b.kind = remote ? BlockerKind::OutboundRuleBlocksRemote : BlockerKind::InboundRuleBlocksPhones;
    b.scope = remote ? BlockerScope::Remote : BlockerScope::WifiPath;
    b.title = remote ? tr.translate("Windows Firewall is blocking Remote")
                     : tr.translate("Windows Firewall is blocking phones");
    b.cause = name.empty() ? tr.translate("Blocked by a Windows Firewall rule.")
                           : f(tr.translate("Blocked by rule {RULE}."));
    // The two directions break different things: an outbound rule stops only Remote, an inbound
    // rule only phones on the Wi-Fi. Each text therefore also says which path still works.
    if (remote)
        b.detail = name.empty()
            ? f(tr.translate("A rule stops {DAW} reaching the internet, so Remote cannot start. Wi-Fi is not affected."))
            : f(tr.translate("A rule named {RULE} stops {DAW} reaching the internet, so Remote cannot start. "
                             "Wi-Fi is not affected."));
    else
        b.detail = name.empty()
            ? f(tr.translate("A rule stops phones on this Wi-Fi reaching {DAW}. Remote still works."))
            : f(tr.translate("A rule named {RULE} stops phones on this Wi-Fi reaching {DAW}. Remote still works."));
    b.steps.push_back(tr.translate("Press the Windows key, type wf.msc and press Enter. Allow the admin prompt."));
    b.steps.push_back(remote ? tr.translate("Click Outbound Rules on the left.")
                             : tr.translate("Click Inbound Rules on the left."));
    // Tested before the direction, because a rule without a name can only be looked for by the
    // program it applies to, inbound or outbound alike.
    if (name.empty())
        b.steps.push_back(f(tr.translate("Find the rule for {DAW}, right-click it and choose Disable Rule.")));
    else if (remote)
        b.steps.push_back(f(tr.translate("Find {RULE}, right-click it and choose Disable Rule.")));
    else
        b.steps.push_back(f(tr.translate("Find {RULE}. There may be two rules with that name: right-click each one "
                                         "with a red Block icon and choose Disable Rule.")));
    b.steps.push_back(runAgainStep(tr));
    b.note = remote ? f(tr.translate("Disable Rule is greyed out? Your IT admin set it. Ask them to allow {DAW}."))
                    : f(tr.translate("Greyed out, or no admin password? Ask whoever manages this PC to allow {DAW}."));
    // Stored without the quotes used in the texts, so that a copied name matches the rule's name
    // exactly.
    b.ruleName = name;
    b.buttonLabel = tr.translate("Open Windows Firewall");
    b.action = BlockerAction::OpenWindowsFirewall;
    return b;
}

// The relay host and port this stream dials; the product's relay when the
// address in use is missing or cannot be parsed.
HostPort relayInUse(const Inputs& in)
{
    auto used = relayHostPort(in.relay.relayUrl);
    // An empty host is the sign that the address gave nothing usable. Host and port are then
    // replaced together, so the default host is never paired with a port from the other address.
    if (used.host.empty())
        used = relayHostPort(relayendpoint::kDefaultUrl);
    return used;
}

// The steps and button of MacBlocksAllIncoming and MacFirewallBlocksHost:
// where the Firewall options are on this macOS version, the `change` to make
// there, then run again; the button opens the Firewall settings.
void addFirewallSteps(Blocker& b, const Inputs& in, const Translator& tr, std::string change)
{
    // Version 12 takes the System Preferences path. 13 takes the System Settings path, and so does
    // 0, which means the version was not set; the lower bound of 1 keeps 0 out of the old wording.
    if (in.macosMajor >= 1 && in.macosMajor <= 12) {
        b.steps.push_back(tr.translate("Open System Preferences > Security & Privacy > Firewall."));
        b.steps.push_back(tr.translate("Click Firewall Options..."));
    } else {
        b.steps.push_back(tr.translate("Open System Settings > Network > Firewall."));
        b.steps.push_back(tr.translate("Click Options..."));
    }
    // The change comes between the steps that open the options and the one that runs the check
    // again. The caller has to fill its placeholders first, as nothing is replaced here.
    b.steps.push_back(std::move(change));
    b.steps.push_back(runAgainStep(tr));
    b.buttonLabel = tr.translate("Open Firewall settings");
    b.action = BlockerAction::OpenFirewallSettings;
}

// The last steps of FirewallApp and PhoneFailedToConnect: allow the host in
// the antivirus or firewall app, then run again.
std::vector<std::string> firewallAppSteps(const Inputs& in, const Translator& tr)
{
    return { tr.translate("Open your antivirus or firewall app."),
             tr.translate("Find its Firewall or Network protection settings."), allowProgramStep(in, tr),
             runAgainStep(tr) };
}

// Writes the result for a kind that remoteBlocker() or wifiBlocker() has already chosen. It looks
// at the facts only to vary the wording and does not test whether the kind applies. The scope
// stays WifiPath unless a case sets Remote.
Blocker kindBlocker(BlockerKind kind, const Inputs& in, const Translator& tr)
{
    const auto f = [&](const std::string& text) { return fill(text, in, {}); };
    Blocker b;
    b.kind = kind;
    // The default for kinds with no settings page to open: FirewallApp, RelayNotAnswering,
    // NoInternet, NoServiceRule and PhoneFailedToConnect keep this label with BlockerAction::None.
    // A case that sets an action must set its own label too.
    b.buttonLabel = tr.translate("Run again");
    switch (kind) {
    case BlockerKind::PublicNetwork:
        b.title = tr.translate("Windows sees this network as Public");
        b.cause = tr.translate("Set the network to Private to fix it.");
        b.detail = f(tr.translate("Public networks block incoming connections, so phones cannot reach {DAW}. "
                                  "Remote still works."));
        b.steps = { tr.translate("Open Settings > Network & internet."),
                    tr.translate("Click your Wi-Fi or Ethernet, then its Properties."),
                    tr.translate("Under Network profile type choose Private."), runAgainStep(tr) };
        b.buttonLabel = tr.translate("Open network settings");
        b.action = BlockerAction::OpenNetworkSettings;
        break;
    case BlockerKind::MacBlocksAllIncoming:
        b.title = tr.translate("macOS blocks all incoming connections");
        b.cause = tr.translate("Turn off Block all incoming in Options.");
        b.detail = f(tr.translate("The macOS Firewall is set to Block all incoming connections, so phones cannot "
                                  "reach {DAW}. Remote still works."));
        addFirewallSteps(b, in, tr, tr.translate("Turn off Block all incoming connections and click OK."));
        break;
    case BlockerKind::MacFirewallBlocksHost:
        b.title = f(tr.translate("macOS Firewall is blocking {DAW}"));
        b.cause = tr.translate("Allow incoming connections for it in Firewall options.");
        b.detail = f(tr.translate("The macOS Firewall is set to block incoming connections for {DAW}, so phones "
                                  "cannot reach it. Remote still works."));
        addFirewallSteps(b, in, tr, f(tr.translate("Find {DAW} in the list and choose Allow incoming connections.")));
        break;
    case BlockerKind::LocalNetworkOff:
        b.title = f(tr.translate("Local Network is off for {DAW}"));
        b.cause = tr.translate("Turn it on in Privacy & Security.");
        b.detail = f(tr.translate("The macOS setting Local Network is turned off for {DAW}, so phones on this "
                                  "Wi-Fi cannot find it. Remote still works."));
        b.steps = { tr.translate("Open System Settings > Privacy & Security > Local Network."),
                    f(tr.translate("Turn on {DAW}.")), runAgainStep(tr) };
        b.buttonLabel = tr.translate("Open Local Network settings");
        b.action = BlockerAction::OpenLocalNetworkSettings;
        break;
    case BlockerKind::FirewallApp:
        b.title = in.securityProduct.empty()
            ? tr.translate("Something is blocking phones")
            : replaceAll(tr.translate("{PRODUCT} is blocking phones"), "{PRODUCT}", in.securityProduct);
        b.cause = tr.translate("Probably an antivirus or firewall app.");
        // Every system but Windows gets the macOS wording here, which holds because wifiBlocker()
        // asks for this kind on those two systems only.
        b.detail = in.os == Os::Windows
            ? f(tr.translate("Windows is not the cause: {DAW} answers on this computer but nothing from the Wi-Fi "
                             "gets through. An antivirus or firewall app is the usual reason."))
            : f(tr.translate("macOS is not the cause: {DAW} answers on this computer but nothing from the Wi-Fi "
                             "gets through. An antivirus or firewall app is the usual reason."));
        b.steps = firewallAppSteps(in, tr);
        break;
    case BlockerKind::RelayNotAnswering: {
        const auto relayHost = relayHostName();
        b.scope = BlockerScope::Remote;
        b.title = tr.translate("Can't reach Sonvale Remote");
        b.cause = tr.translate("Internet works, but Remote doesn't answer.");
        b.detail = tr.translate("This computer is online, but the Remote server does not answer. Either it is down "
                                "or this network blocks it. Wi-Fi streaming is not affected.");
        // This branch builds its own complete list of steps, and its break leaves the whole
        // switch, so the steps with the fixed port 443 further down are not added as well.
        if (in.os == Os::Other) {
            // Name the relay this stream really dials: the address may be overridden.
            const auto used = relayInUse(in);
            // Puts in the host and port really dialled: with a relay on port 8443 the user is told
            // to allow 8443, not 443. {DAW} is not handled here, so a text that has it goes
            // through f first.
            const auto hostPort = [&](std::string text) {
                text = replaceAll(std::move(text), "{HOST}", used.host);
                return replaceAll(std::move(text), "{PORT}", std::to_string(used.port));
            };
            b.steps.push_back(hostPort(f(tr.translate("Using an outbound firewall? Allow {DAW} to connect to {HOST} "
                                                      "on port {PORT}."))));
            b.steps.push_back(hostPort(tr.translate("Try a phone hotspot. If Remote works there, this network blocks "
                                                    "it: ask its admin to allow {HOST} on port {PORT}.")));
            b.steps.push_back(runAgainStep(tr));
            b.steps.push_back(replaceAll(tr.translate("Still stuck? Click Copy report and send it to {EMAIL}."),
                                         "{EMAIL}", kSupportEmail));
            break;
        }
        if (in.os == Os::Windows)
            b.steps.push_back(replaceAll(tr.translate("Open {HOST} in a browser. If it loads, your internet works."),
                                         "{HOST}", kSiteHost));
        else
            b.steps.push_back(replaceAll(f(tr.translate("Use Little Snitch, LuLu or another outbound firewall app? "
                                                        "Allow {DAW} to connect to {HOST} on port 443.")),
                                         "{HOST}", relayHost));
        b.steps.push_back(replaceAll(tr.translate("Try a phone hotspot. If Remote works there, this network blocks "
                                                  "it: ask its admin to allow {HOST} on port 443."),
                                     "{HOST}", relayHost));
        b.steps.push_back(runAgainStep(tr));
        b.steps.push_back(replaceAll(tr.translate("Still stuck? Click Copy report and send it to {EMAIL}."), "{EMAIL}",
                                     kSupportEmail));
        break;
    }
    case BlockerKind::NoInternet:
        b.scope = BlockerScope::Remote;
        b.title = tr.translate("This computer has no internet");
        b.cause = tr.translate("Remote needs an internet connection.");
        b.detail = tr.translate("This computer is not online, so Remote cannot start. Wi-Fi streaming is not "
                                "affected.");
        b.steps = { tr.translate("Connect this computer to Wi-Fi or Ethernet and check that a web page loads."),
                    tr.translate("If you use a VPN, turn it off and try again."), runAgainStep(tr) };
        break;
    case BlockerKind::NoRuleOnPrivateNetwork:
        b.title = f(tr.translate("Windows Firewall is blocking {DAW} on this network"));
        // With OtherPortsOnly a rule for the host does exist, so saying there is none would
        // mislead. With port 8000 the text names 8000 as the port the rule leaves out.
        b.cause = in.windowsCause == FirewallCause::OtherPortsOnly
            ? replaceAll(f(tr.translate("The rule for {DAW} allows other ports, not the one this stream uses "
                                        "({PORT}).")),
                         "{PORT}", std::to_string(in.port))
            : tr.translate("No rule lets phones in. Allow it on private networks.");
        b.detail = f(tr.translate("Windows Firewall has no rule that lets phones on this Wi-Fi reach {DAW}, so they "
                                  "cannot connect. Remote still works."));
        // The first step quotes the button's label, set below. The two texts have to change
        // together, or the step names a button the user cannot find.
        b.steps = { tr.translate("Click Allow Sonvale on your network."),
                    tr.translate("Click Yes on the Windows admin prompt."), runAgainStep(tr) };
        b.note = f(tr.translate("This adds one rule for {DAW}, on private networks only. Public networks stay "
                                "closed."));
        b.buttonLabel = tr.translate("Allow Sonvale on your network");
        b.action = BlockerAction::AllowOnPrivateNetworks;
        break;
    case BlockerKind::WindowsBlocksAllIncoming:
        b.title = tr.translate("Windows blocks all incoming connections");
        b.cause = tr.translate("Turn off Block all incoming in Windows Security.");
        b.detail = f(tr.translate("Windows Firewall is set to block all incoming connections, even for allowed apps, "
                                  "so phones cannot reach {DAW}. Remote still works."));
        b.steps = { tr.translate("Open Windows Security > Firewall & network protection."),
                    tr.translate("Click the network marked active."),
                    tr.translate("Turn off Blocks all incoming connections, including those in the list of allowed "
                                 "apps."),
                    runAgainStep(tr) };
        b.note = tr.translate("Switch is greyed out? Your IT admin set it.");
        b.buttonLabel = tr.translate("Open Windows Security");
        b.action = BlockerAction::OpenWindowsSecurity;
        break;
    case BlockerKind::NoServiceRule:
        b.title = f(tr.translate("Windows Firewall has no rule for {DAW}"));
        b.detail = f(tr.translate("Windows Firewall has no rule that lets phones on this Wi-Fi reach {DAW}, so they "
                                  "cannot connect. Remote still works."));
        // Any cause other than NoneFound means the Windows Firewall was found to matter, so the
        // user allows the companion by hand. With NoneFound there is nothing to point at, and
        // running the installer again is the advice.
        b.steps = { in.windowsCause != FirewallCause::NoneFound ? allowCompanionStep(in, tr)
                                                                : tr.translate("Run the Sonvale installer again."),
                    runAgainStep(tr) };
        break;
    case BlockerKind::PhoneFailedToConnect:
        b.title = tr.translate("A phone couldn't connect");
        b.detail = tr.translate("A phone tried to join this stream in the last few minutes but couldn't reach this "
                                "computer. A firewall, an antivirus app or the Wi-Fi itself is stopping it.");
        b.steps = firewallAppSteps(in, tr);
        // Puts the first of the ready steps ahead of the four firewall app steps, five in all.
        // front() needs readySteps() to return at least one step.
        b.steps.insert(b.steps.begin(), readySteps(tr).front());
        break;
    default:
        // A fresh Blocker, not b, whose kind is already set: the caller must see
        // BlockerKind::None. The two firewall rule kinds end here as well, since they need a rule
        // name and are built by firewallRuleBlocker().
        return Blocker();
    }
    return b;
}

// Goes from the surest evidence to the weakest: a working tunnel, a known outbound rule, then the
// two TCP tests read together.
Blocker remoteBlocker(const Inputs& in, const Translator& tr)
{
    const auto& relay = in.relay;
    // An open socket through the companion's tunnel shows that Remote works, so an outbound rule
    // or a failed direct connect no longer matters. Placed lower, this test would let them raise a
    // false alarm.
    if (relay.viaTunnel && relay.socketOpen)
        return {};
    // Comes before the TCP tests because such a rule can make them fail too, and the user would
    // then be told that the relay or the internet is down.
    if (in.os == Os::Windows && relay.outboundBlocked)
        return firewallRuleBlocker(in, tr, true, relay.outboundRuleName);
    // Past this line relayTcp is No. NoResult stops here as well: a test that did not run is no
    // proof of a problem.
    if (relay.relayTcp == Tri::NoResult || relay.relayTcp == Tri::Yes)
        return {};
    // The public hosts tell the two cases apart: relay No with public Yes puts the fault at the
    // relay or on the way to it, while No for both means the computer is offline. If the public
    // test gave no result, nothing is reported.
    if (relay.publicTcp == Tri::Yes)
        return kindBlocker(BlockerKind::RelayNotAnswering, in, tr);
    if (relay.publicTcp == Tri::No)
        return kindBlocker(BlockerKind::NoInternet, in, tr);
    return {};
}

// Explicit system settings come first, then the conclusion drawn from the self-test, and last the
// reports from phones. The later tests only see facts that no earlier rule could explain.
Blocker wifiBlocker(const Inputs& in, const Translator& tr)
{
    const bool windows = in.os == Os::Windows;
    // Stands above the rule checks because this switch overrides allowed apps too, so allowing the
    // host or the companion would not help while it is on.
    if (windows && in.blockAllIncoming)
        return kindBlocker(BlockerKind::WindowsBlocksAllIncoming, in, tr);
    // Only a definite No counts; with NoResult the later tests still get their turn. A rule name
    // means that a rule blocks the companion, an empty one that its own rules are not in place.
    if (windows && in.serviceInUse && in.serviceFirewallRules == Tri::No)
        return in.serviceRuleName.empty() ? kindBlocker(BlockerKind::NoServiceRule, in, tr)
                                          : firewallRuleBlocker(in, tr, false, in.serviceRuleName);
    // While the companion carries the connections, the verdict on the host's own rules says
    // nothing about phones, so this block is skipped.
    if (windows && !in.serviceInUse) {
        using enum FirewallCause;
        const auto cause = in.windowsCause;
        // Needs no look at the profile: a rule that blocks the host has to be disabled on a Public
        // network as well as on a Private one.
        if (cause == BlockRule)
            return firewallRuleBlocker(in, tr, false, in.blockRuleName);
        // On a Public network the advice is to change the profile, not to add a rule, since the
        // rule that AllowOnPrivateNetworks adds would not apply there. OtherPortsOnly is left out
        // and falls through to the later tests.
        if (equalsIgnoringCase(in.networkProfile, "Public") && (cause == ProfileNotCovered || cause == DefaultBlocks))
            return kindBlocker(BlockerKind::PublicNetwork, in, tr);
        // Here OtherPortsOnly counts too, as the network is already Private and only a fitting
        // rule is lacking. NoneFound, GroupPolicy and profiles other than these two go on to the
        // tests below.
        if (equalsIgnoringCase(in.networkProfile, "Private")
            && (cause == ProfileNotCovered || cause == DefaultBlocks || cause == OtherPortsOnly))
            return kindBlocker(BlockerKind::NoRuleOnPrivateNetwork, in, tr);
    }
    if (in.os == Os::MacOs) {
        // Same order as on Windows: the switch for everything goes before the entry for one app,
        // because allowing the host has no effect while all incoming connections are blocked.
        if (in.blockAllIncoming)
            return kindBlocker(BlockerKind::MacBlocksAllIncoming, in, tr);
        if (in.appBlocked)
            return kindBlocker(BlockerKind::MacFirewallBlocksHost, in, tr);
        if (in.localNetworkDenied)
            return kindBlocker(BlockerKind::LocalNetworkOff, in, tr);
    }
    // The server answers here but not on the Wi-Fi address, and the system
    // firewall explains nothing; only once the Wi-Fi self-test has finished.
    if (in.streaming && in.selfConnectWifi == Tri::No && (in.os == Os::MacOs || in.os == Os::Windows)
        && thirdPartyFirewallLikely(in.portAnswersLocally == Tri::Yes, !in.wifiAddress.empty(), false,
                                    in.blockAllIncoming, in.windowsCause))
        return kindBlocker(BlockerKind::FirewallApp, in, tr);
    // A phone connected over Wi-Fi shows that the path works, so older failures are ignored then.
    // The age must lie between 0 and 300000 ms inclusive: -1 means no report, and 300001 is too
    // old.
    if (in.streaming && in.phoneReports > 0 && in.phonesOverWifi == 0 && in.phoneReportAgeMs >= 0
        && in.phoneReportAgeMs <= kRecentReportMs)
        return kindBlocker(BlockerKind::PhoneFailedToConnect, in, tr);
    return {};
}

} // namespace

// Other placeholders, such as {HOST}, {PORT} and {EXE}, stay in the text for the caller to
// replace. {RULE} goes last, so a firewall rule whose own name contains {DAW} is shown as it is.
std::string fill(std::string text, const Inputs& in, const std::string& rule)
{
    text = replaceAll(std::move(text), "{DAW}", in.dawName);
    return replaceAll(std::move(text), "{RULE}", rule);
}

std::string allowProgramStep(const Inputs& in, const Translator& tr)
{
    // Looks at the service itself instead of relying on the name swap in blocker(), so it also
    // works with untouched facts, and the companion's step can name its executable.
    if (in.os == Os::Windows && in.serviceInUse)
        return allowCompanionStep(in, tr);
    return fill(tr.translate("Allow {DAW} for incoming and outgoing connections on private networks."), in, {});
}

Blocker blocker(const Inputs& facts, const Translator& tr)
{
    // Where the companion service carries the connections, every {DAW} names it.
    Inputs in = facts;
    // The copy leaves the caller's facts alone. This covers Remote mode too: with the service in
    // use, an outbound rule is said to stop Sonvale Connect, not the host, from reaching the
    // internet.
    if (in.os == Os::Windows && in.serviceInUse)
        in.dawName = kCompanion;
    // Has to follow the swap above, so that the companion's name and the host's take the same
    // route into the texts.
    in.dawName = shownDaw(in.dawName, tr);
    // Only one list is consulted, so a Wi-Fi check does not report a relay problem, nor a Remote
    // check a blocked phone.
    return in.mode == CheckMode::Remote ? remoteBlocker(in, tr) : wifiBlocker(in, tr);
}

Blocker winAllowFallback(const Inputs& in, const Translator& tr)
{
    // Judges the facts again instead of taking an earlier result, so a change in the facts since
    // then can bring back another kind, or none.
    auto b = blocker(in, tr);
    if (b.kind != BlockerKind::NoRuleOnPrivateNetwork)
        return b;
    // Kind, scope and title stay as blocker() set them; only the advice changes.
    b.cause = tr.translate("Windows did not add the rule. Add it by hand.");
    b.detail.clear();
    b.steps = { tr.translate("Open Windows Security > Firewall & network protection."),
                tr.translate("Click Allow an app through firewall, then Change settings."),
                fill(tr.translate("Find {DAW} in the list and tick Private. Not listed? Click Allow another app and "
                                  "choose {DAW}."),
                     in, {}),
                runAgainStep(tr) };
    b.note = fill(tr.translate("Greyed out, or no admin password? Ask whoever manages this PC to allow {DAW}."), in, {});
    b.buttonLabel = tr.translate("Open Windows Security");
    // The button must no longer offer AllowOnPrivateNetworks, the action that has just failed, but
    // open the place where the steps begin.
    b.action = BlockerAction::OpenWindowsSecurity;
    return b;
}

} // namespace sonvale::checkconn
