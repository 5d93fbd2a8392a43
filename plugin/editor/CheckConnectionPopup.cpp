/*
 * Runs the connection check behind the popup and turns its result into what the sheet shows and
 * into the text put on the clipboard. Each check has two halves: snapshotInputs reads the
 * processor and stream controller on the calling thread, then a worker started through run or
 * copyRun completes that copy with the slow checks. The worker's result is posted to the message
 * thread, where adopt merges it into what the popup remembers, and then either showResult draws it
 * or reportTextFor writes it out. Both paths share the stored inputs, the last share code lookup
 * and the last legacy results. The settings and copy-text buttons act on the blocker and firewall
 * command left by the last result shown.
 */
#include "plugin/editor/CheckConnectionPopup.h"

#include "platform/Firewall.h"
#include "platform/UrlOpener.h"
#include "plugin/PluginProcessor.h"
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/CheckTranslation.h"
#include "plugin/checkconn/MdnsCheck.h"
#include "plugin/checkconn/NetworkDiagnostics.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/checkconn/ReportText.h"
#include "plugin/discovery/DaemonSocket.h"
#include "plugin/product/ProductSettings.h"
#include "plugin/relay/RelayEndpoint.h"
#include "plugin/stream/StreamController.h"
#include "plugin/prefs/NetworkServiceSettings.h"
#include "plugin/uirules/DiscoveryProblem.h"
#include "plugin/uitext/TextFormat.h"

#include <algorithm>

namespace checkconn = sonvale::checkconn;
namespace gather = sonvale::checkconn::gather;
namespace uirules = sonvale::uirules;

// Wires the sheet's buttons and starts a first check at once, so the popup opens with a check
// under way. The start comes last because it can change the sheet before it returns, to running or
// to could-not-run.
CheckConnectionPopupContent::CheckConnectionPopupContent(SonvaleProcessor& p,
                                                 std::function<void(const checkconn::Blocker&)> blockerCallback)
    : processor(p), onBlocker(std::move(blockerCallback))
{
    sheet.onRunAgain = [this] { runDiagnostics(); };
    sheet.onCopyReport = [this] { copyReport(); };
    sheet.onOpenFirewallSettings = [this] { openFirewallSettings(); };
    sheet.onCopyBlockerText = [this] { copyBlockerText(); };
    sheet.onConnectThroughDaw = [] { return sonvale::netsvcflag::writeSettingsOff(); };
    sheet.onAction = [this](checkconn::BlockerAction action) { onAction(action); };
    addAndMakeVisible(sheet);
    setSize(sonvale::ui::CheckConnectionSheet::kWidth, sonvale::ui::CheckConnectionSheet::kHeight);
    runDiagnostics();
}

// A result already posted when the popup closes is dropped by the weak reference test in its
// callback.
CheckConnectionPopupContent::~CheckConnectionPopupContent()
{
    // A worker still gathering finishes on its own; its result goes nowhere.
    run.cancel();
    copyRun.cancel();
}

void CheckConnectionPopupContent::resized()
{
    sheet.setBounds(getLocalBounds());
}

// ---------------------------------------------------------------- a run

void CheckConnectionPopupContent::runDiagnostics()
{
    // The flag stays set until the posted result is handled, so pressing Run again during a check
    // does not start a second worker.
    if (running)
        return;
    GatherPlan plan;
    // Processor and controller state is read here, before the worker starts; the worker is handed
    // this copy and the plan. The same call fills in the plan, except withLookups, which each
    // caller sets.
    auto snapshot = snapshotInputs(plan);
    plan.withLookups = true;
    running = true;
    sheet.setRunning(true);
    // The popup can be deleted while the worker runs. Both lambdas therefore carry a weak
    // reference, and it is resolved only on the message thread, where the popup is used, so it is
    // tested and used without a deletion in between.
    juce::WeakReference<CheckConnectionPopupContent> weak(this);
    const bool started = run.start(std::move(snapshot), plan, [weak, plan](std::shared_ptr<const Gathered> result) {
        juce::MessageManager::callAsync([weak, plan, result] {
            auto* self = weak.get();
            if (self == nullptr || result == nullptr)
                return;
            self->running = false;
            // The worker's result is shared and const, so it is copied once here to give adopt
            // something it can move from.
            Gathered copy = *result;
            self->showResult(self->adopt(std::move(copy), plan));
            self->sheet.setRunning(false);
        });
    });
    if (!started) {
        // No worker: the process is exiting or no thread could be made.
        running = false;
        sheet.setCouldNotRun();
    }
}

// Translates the processor's state number into the check's own enum. A number not listed reads as
// Stopped, so an unknown state is not taken for a live stream.
checkconn::StreamState CheckConnectionPopupContent::checkState(int processorState)
{
    using enum checkconn::StreamState;
    switch (processorState) {
    case SonvaleProcessor::streaming: return Streaming;
    case SonvaleProcessor::starting: return Connecting;
    case SonvaleProcessor::reconnecting: return Reconnecting;
    case SonvaleProcessor::error: return Error;
    default: return Stopped;
    }
}

// Chooses between the Remote and the Wi-Fi check. While a stream is up or reconnecting, its
// session decides, even if remoteMode differs from it. In other states, or without a controller,
// remoteMode decides: state error with remoteMode true gives the Remote check.
bool CheckConnectionPopupContent::checksRelay(const SonvaleProcessor& p)
{
    const int s = p.connectionState.load();
    auto* c = p.getController();
    // A failed Remote start has no relay session: its error is the relay's.
    if ((s == SonvaleProcessor::streaming || s == SonvaleProcessor::reconnecting) && c != nullptr)
        return c->isRemoteSession();
    return p.remoteMode.load();
}

CheckConnectionPopupContent::Advertising CheckConnectionPopupContent::advertisingOf(const StreamController& c)
{
    // The port is filled in for every state, but the three flags keep their defaults unless the
    // controller is streaming.
    Advertising a;
    a.port = c.lanServerPort();
    if (c.connectionState() != SonvaleProcessor::streaming)
        return a;
    const bool pending = c.advertisingPending();
    const int e = c.advertisingError();
    // A later retry that published clears the failure flag, so the flag
    // stands for "not advertising now".
    a.advertised = !pending && e == 0 && !c.discoveryFailed();
    // The problem is worked out from the same pending and error values as the flag above. It is a
    // single value, so at most one of the two flags below becomes true.
    const auto problem = uirules::discoveryProblem(pending, e, checkconn::currentOs() == checkconn::Os::Other);
    a.localNetworkDenied = problem == uirules::DiscoveryProblem::LocalNetworkDenied;
    a.daemonDown = problem == uirules::DiscoveryProblem::DaemonNotRunning;
    return a;
}

gather::ServiceHint CheckConnectionPopupContent::serviceHintOf(const StreamController& c)
{
    gather::ServiceHint hint;
    hint.pathExists = c.hasServicePath();
    // onServicePathNow is asked only when a path exists, so a hint cannot claim an active path
    // that is not there.
    hint.pathActive = hint.pathExists && c.onServicePathNow();
    hint.reason = c.networkServiceFactsReason();
    hint.sessionId = c.lanSessionId();
    return hint;
}

void CheckConnectionPopupContent::fillPhoneFacts(Inputs& in, const StreamController& c)
{
    // Phones on the local network are those left after taking the relay's listeners from the
    // total. The two counts come from separate calls, so they may not match: a total of 1 with 2
    // on the relay gives 0 here, not -1.
    in.phonesOverWifi = std::max(0, c.listenerTotal() - c.relayListenerCount());
    in.phoneReports = c.lanReports();
    in.phoneReportReason = c.lastLanReportReason();
    in.phoneReportAgeMs = c.lanReportAgeMs();
}

std::string CheckConnectionPopupContent::relayUrlOf(const SonvaleProcessor& p)
{
    std::string url;
    {
        // stateLock guards the string against a change during the read. It is held for the copy
        // only, and the choice of the default address for an empty setting is made after it is
        // released.
        std::lock_guard lock(p.stateLock);
        url = p.relayUrl.toStdString();
    }
    return url.empty() ? std::string(sonvale::relayendpoint::kDefaultUrl) : url;
}

void CheckConnectionPopupContent::fillRelayFacts(Inputs& in, const SonvaleProcessor& p, const StreamController& c)
{
    auto& r = in.relay;
    // The health record is fetched once, so the error, counters and times below come from the same
    // reading.
    const auto health = c.relayHealth();
    r.socketOpen = c.relaySocketOpen();
    r.relayUrl = relayUrlOf(p);
    r.shareCode = c.activePairingCode();
    r.viaTunnel = c.relayViaTunnel();
    r.lastError = health.lastError;
    // When the relay recorded no error but the stream is in the error state, the processor's
    // message stands in, so a Remote start that failed before it had a relay session still shows a
    // cause.
    if (r.lastError.empty() && p.connectionState.load() == SonvaleProcessor::error)
        r.lastError = p.getErrorMessage().toStdString();
    r.lastErrorAtMs = health.lastErrorAtMs;
    r.framesSent = static_cast<std::int64_t>(health.framesSent);
    r.bytesSent = static_cast<std::int64_t>(health.bytesSent);
    r.framesSkipped = static_cast<std::int64_t>(health.framesSkipped);
    r.uplinkQueueBytes = static_cast<std::int64_t>(health.lastQueuedBytes);
    r.lastFrameAgoMs = health.msSinceSend;
    r.handshakeMs = health.lastHandshakeMs;
    r.relayDrops = health.connectionsLost;
    const int confirmed = c.pairingCodeConfirmed();
    // The controller's 1 confirmed / 2 unconfirmed are Tri's Yes / No; anything else is no result.
    r.codeConfirmed = confirmed == 1 || confirmed == 2 ? static_cast<checkconn::Tri>(confirmed)
                                                       : checkconn::Tri::NoResult;
    r.msSinceRelaySession = c.msSinceRelaySession();
}

// Collects what the popup can read itself and chooses which gathering the worker does. There are
// three ways out: no controller, the Remote check and the Wi-Fi check. Fields that a branch does
// not fill keep their defaults.
CheckConnectionPopupContent::Inputs CheckConnectionPopupContent::snapshotInputs(GatherPlan& plan)
{
    Inputs in;
    // Loaded once, so that state and streaming below describe the same moment.
    const int s = processor.connectionState.load();
    auto* c = processor.getController();
    in.state = checkState(s);
    in.streaming = s == SonvaleProcessor::streaming;
    const bool remote = checksRelay(processor);
    in.mode = remote ? checkconn::CheckMode::Remote : checkconn::CheckMode::WiFi;
    in.dawName = NetworkDiagnostics::getDawFriendlyName().toStdString();
    in.os = checkconn::currentOs();
    in.listeners = processor.listenerCount.load();
    // Without a controller there is no session to ask. The plan then carries just the kind of
    // check, and no share code or port.
    if (c == nullptr) {
        plan.kind = remote ? gather::GatherKind::remote : gather::GatherKind::wifiNotStreaming;
        return in;
    }
    if (remote) {
        fillRelayFacts(in, processor, *c);
        // Each snapshot shows the probe an earlier one started.
        in.relay.relayTcp = relayProbe.results().relay.load();
        in.relay.publicTcp = relayProbe.results().publicHost.load();
        // Kicked after both results have been read, so this snapshot reports the earlier probe and
        // the next one can report this.
        relayProbe.kick(in.relay.relayUrl, 3000);
        // A remembered lookup counts only for the code it was made with. If the session now uses
        // another code, the lookup keeps its default until a run looks that code up.
        if (!in.relay.shareCode.empty() && in.relay.shareCode == lookupCode)
            in.relay.lookup = lookupResult;
        // A share code goes into the plan only for a live stream with an open relay socket.
        // Otherwise plan.shareCode stays empty, which adopt reads as no lookup made.
        if (in.streaming && in.relay.socketOpen && !in.relay.shareCode.empty()) {
            plan.shareCode = in.relay.shareCode;
            plan.relayUrl = in.relay.relayUrl;
            plan.relaySessionId = c->relaySessionId();
        }
        plan.kind = gather::GatherKind::remote;
        return in;
    }
    in.wifiAddress = gather::wifiAddr();
    gather::fillLanAddrs(in);
    plan.advertising = advertisingOf(*c);
    // Taken from the plan's copy, so the worker and the report speak of the same port even if the
    // server's changes meanwhile.
    in.port = plan.advertising.port;
    fillPhoneFacts(in, *c);
    plan.hint = serviceHintOf(*c);
    plan.kind = in.streaming ? gather::GatherKind::wifiStreaming : gather::GatherKind::wifiNotStreaming;
    return in;
}

// Merges a worker's result into what the popup keeps between runs and returns the inputs to show
// or write. It belongs on the message thread, because snapshotInputs and composeReportText read
// the members it writes.
CheckConnectionPopupContent::Inputs CheckConnectionPopupContent::adopt(Gathered&& gathered, const GatherPlan& plan)
{
    // A result without legacy checks leaves the earlier ones in place, so a later copied report
    // can still include them.
    if (gathered.hasLegacy) {
        hasLegacy = true;
        legacy = gathered.legacy;
    }
    // Only a run that did a lookup replaces the remembered one. A copy runs with withLookups
    // false, so it uses the stored lookup and leaves it as it was.
    if (plan.withLookups && !plan.shareCode.empty()) {
        lookupCode = plan.shareCode;
        lookupResult = gathered.inputs.relay.lookup;
    }
    const auto& in = gathered.inputs;
    // With lookupCode emptied, the next snapshot no longer matches the remembered result and
    // starts without it. The inputs returned now still say that the code is not registered.
    if (in.mode == checkconn::CheckMode::Remote && in.streaming && in.relay.socketOpen
        && checkconn::shareCodeState(in.relay) == checkconn::ShareCodeState::notRegistered) {
        // The relay lost the code: ask for it again and look it up afresh.
        lookupCode.clear();
        if (auto* c = processor.getController())
            c->requestCodeReregister();
    }
    // Moved out last, because `in` above refers into the same object.
    return std::move(gathered.inputs);
}

void CheckConnectionPopupContent::showResult(Inputs in)
{
    // Stored before anything else: withFirewallButton reads the port and the ufw finding from this
    // member, and onAction later builds its fallback from it.
    inputs = std::move(in);
    const auto tr = checkconn::uiTranslator();
    const auto report = checkconn::build(inputs, tr);
    const auto blocker = checkconn::blocker(inputs, tr);
    if (onBlocker) {
        auto callback = onBlocker; // the view may close this popup from it
        callback(blocker);
    }
    sheet.setReport(withFirewallButton(report));
    // With nothing in the way, the blocker's place on the sheet is filled with the ready guidance,
    // so a blocker from an earlier run does not stay visible.
    const bool blocked = blocker.kind != checkconn::BlockerKind::None;
    sheet.setBlocker(withWorkingButton(blocked ? blocker : checkconn::readyGuidance(inputs, tr)));
}

checkconn::Report CheckConnectionPopupContent::withFirewallButton(checkconn::Report report)
{
    // Without a settings tool the button copies the command that lets phones
    // in, and without that either there is no button.
    using sonvale::firewall::SettingsPage;
    // Cleared for each report, since a command left from an earlier one would keep the button on
    // copying.
    firewallCommand.clear();
    if (report.offerFirewallSettings && sonvale::firewall::installedSettingsTool(SettingsPage::Firewall).empty()) {
        // Clamped before the narrowing cast, which would wrap: 70000 would turn into port 4464,
        // and becomes 65535 instead.
        const auto port = static_cast<std::uint16_t>(std::clamp(inputs.port, 0, 65535));
        // ufw's command only where ufw is what drops the port: elsewhere it lets nobody in.
        if (inputs.ufwIsTheFix)
            firewallCommand = sonvale::firewall::ufwAllowCommand(port);
        // The button survives only if there is a command to copy. With no settings tool and
        // ufwIsTheFix false, the command is empty and the offer is withdrawn.
        report.offerFirewallSettings = !firewallCommand.empty();
    }
    // Set after the command is settled, because the label depends on it.
    sheet.openFirewallButton.setButtonText(firewallButtonText());
    return report;
}

juce::String CheckConnectionPopupContent::firewallButtonText() const
{
    // openFirewallSettings tests the same member, so the label and what a press does agree.
    return firewallCommand.empty() ? juce::translate("Open firewall settings") : juce::translate("Copy command");
}

// Turns a button that cannot work into Run again. Actions without a settings page, such as
// OpenHelpLink and AllowOnPrivateNetworks, pass through unchanged.
checkconn::Blocker CheckConnectionPopupContent::withWorkingButton(checkconn::Blocker b)
{
    // A button whose settings tool is not installed would do nothing.
    if (const auto page = settingsPageOf(b.action); page && sonvale::firewall::installedSettingsTool(*page).empty()) {
        b.action = checkconn::BlockerAction::None;
        b.buttonLabel = juce::translate("Run again").toStdString();
    }
    return b;
}

// ---------------------------------------------------------------- the copied report

juce::String CheckConnectionPopupContent::reportTextFor(Inputs in)
{
    // The newer facts replace the stored ones although the sheet is not redrawn, so an action
    // pressed later works from them.
    inputs = std::move(in);
    const auto report = checkconn::build(inputs, checkconn::uiTranslator());
    return composeReportText(inputs, report);
}

// Adds facts about the host, the stream and the machine to the findings and formats the whole
// report. What the check measured comes from `in`; the rest is read from the processor now, so it
// can be newer than the findings.
juce::String CheckConnectionPopupContent::composeReportText(const Inputs& in, const checkconn::Report& report)
{
    checkconn::HostFacts f;
    f.version = JucePlugin_VersionString;
    f.plugin = "Sonvale VST3";
    f.host = juce::PluginHostType().getHostDescription();
    f.os = juce::SystemStats::getOperatingSystemName().toStdString();
    // Stays Unknown when the codec parameter is missing or is not a choice, since the cast then
    // gives null.
    f.codec = "Unknown";
    if (auto* codec = dynamic_cast<juce::AudioParameterChoice*>(processor.parameters.getParameter("codec")))
        f.codec = codec->getCurrentChoiceName().toStdString();
    // A Wi-Fi stream's phones see the name as DNS-SD registered it (cut to
    // its 63 bytes, cleaned), not as it was typed.
    if (auto* c = processor.getController(); c != nullptr && in.mode == checkconn::CheckMode::WiFi && in.streaming)
        f.streamName = c->registeredName();
    if (f.streamName.empty()) {
        // With no name typed, the name phones see is the one the start chose:
        // the deferred start's, else the track's, else the default.
        std::lock_guard lock(processor.stateLock);
        // Trimmed first, so a name of only spaces counts as not typed.
        auto name = processor.streamName.trim();
        if (name.isEmpty())
            name = processor.startedName.isNotEmpty() ? processor.startedName
                   : processor.trackName.trim().isNotEmpty() ? processor.trackName.trim()
                                                             : juce::String("Final Mix");
        f.streamName = name.toStdString();
    }
    std::string ips;
    for (const auto& a : checkconn::selftest::getNetworkInterfaces())
        ips += (ips.empty() ? "" : ", ") + a;
    f.localIps = ips;
    // The note after the number combines two tests. Port 5000 that does not answer locally but is
    // listening gives "5000 (listening, refused on this computer)"; if it is not known to listen,
    // "5000 (NOT answering)". A local test with neither outcome gives "(not tested)", and a port
    // of 0 or less "not started".
    f.portText = in.port <= 0 ? std::string("not started")
                              : std::to_string(in.port)
                                    + (in.portAnswersLocally == checkconn::Tri::Yes ? " (listening)"
                                       : in.portAnswersLocally == checkconn::Tri::No
                                           ? (in.portListening == checkconn::Tri::Yes
                                                  ? " (listening, refused on this computer)"
                                                  : " (NOT answering)")
                                           : " (not tested)");

    auto* c = processor.getController();
    // Stays ok unless the controller is streaming, because discovery is judged only for a live
    // stream. The error code is still read and passed on in other states.
    auto bonjourState = sonvale::discovery::State::ok;
    int code = 0;
    if (c != nullptr) {
        code = c->advertisingError();
        // daemonInstalled is passed as a function, not as a result, so the unit files are looked
        // up only if discoveryReportState calls it.
        if (c->connectionState() == SonvaleProcessor::streaming)
            bonjourState = uirules::discoveryReportState(c->advertisingPending(), code, c->discoveryFailed(),
                                                         checkconn::currentOs() == checkconn::Os::Other,
                                                         &sonvale::discoveryd::daemonInstalled);
    }
    if (bonjourState == sonvale::discovery::State::daemonNotRunning && in.mdnsBusUnreachable)
        bonjourState = sonvale::discovery::State::busUnreachable; // avahi may run: the plug-in cannot reach its bus
    f.bonjour = sonvale::discovery::diagnosticsLine(bonjourState, code, false);
    f.time = juce::Time::getCurrentTime().toISO8601(true).toStdString();
    if (in.mode == checkconn::CheckMode::Remote && c != nullptr)
        for (const auto& e : c->relayHealth().events)
            f.events += checkconn::formatStamp(e.atMs) + "  " + e.text + "\n";

    juce::String extra;
    extra << "CPU: " << juce::SystemStats::getCpuModel() << "\n";
    extra << "Sample Rate: " << juce::String(static_cast<juce::int64>(processor.getSampleRate())) << " Hz\n";
    extra << "Buffer Size: " << processor.getBlockSize() << " samples\n";
    {
        // The report tells only whether a PIN is set; the PIN itself is not put into the text.
        std::lock_guard lock(processor.stateLock);
        extra << "PIN: " << (processor.streamPin.isNotEmpty() ? "Set" : "Not set") << "\n";
    }
    const auto error = processor.getErrorMessage();
    // Tied to the error state, so a message still held in another state is not reported as
    // current.
    if (processor.connectionState.load() == SonvaleProcessor::error && error.isNotEmpty())
        extra << "Error: " << error << "\n";
    if (c != nullptr) {
        const auto host = c->hostDropTotal();
        const auto encoder = c->pipelineDropTotal();
        // The total is given with its two sources. With 3 frames lost at the host ring and 2 at
        // the encoder after 60 s, the line reads "5 frames in 60 s since Start (host ring 3,
        // encoder 2)".
        if (host == 0 && encoder == 0)
            extra << "Dropped audio: none since Start\n";
        else
            extra << "Dropped audio: " << juce::String(static_cast<juce::uint64>(host + encoder)) << " frames in "
                  << juce::String(static_cast<juce::int64>(c->secondsSinceStart())) << " s since Start (host ring "
                  << juce::String(static_cast<juce::uint64>(host)) << ", encoder "
                  << juce::String(static_cast<juce::uint64>(encoder)) << ")\n";
        const auto repairs = c->lanServer().repairStats();
        extra << "Repairs served: " << juce::String(static_cast<juce::uint64>(repairs.framesResent)) << " frames in "
              << juce::String(static_cast<juce::uint64>(repairs.requests)) << " requests ("
              << juce::String(static_cast<juce::uint64>(repairs.framesUnavailable)) << " no longer held)\n";
    }
    // These results may come from an earlier run than the findings above, since adopt keeps the
    // last set it was given.
    if (in.mode == checkconn::CheckMode::WiFi && hasLegacy)
        extra << "\n-- Diagnostic checks --\n" << sonvale::uifmt::fromUtf8(checkconn::selftest::formatResults(legacy));
    f.extra = extra.toStdString();
    return sonvale::uifmt::fromUtf8(checkconn::reportText(in, report, f));
}

// ---------------------------------------------------------------- buttons

void CheckConnectionPopupContent::flashCopied(juce::TextButton& button, std::function<juce::String()> normalText)
{
    button.setButtonText(juce::translate("Copied"));
    sheet.resized();
    auto* target = &button;
    // Each button has its own entry, so a flash on one does not replace a flash on another. The
    // normal label is asked for when the time is up, not when the flash starts, so it fits the
    // state at that moment.
    flashes[target].callAfter(1500, [this, target, normalText] {
        target->setButtonText(normalText());
        sheet.resized();
    });
}

void CheckConnectionPopupContent::copyReport()
{
    // Set until finishCopy, or until a failed start, so a second copy cannot begin while one is
    // being gathered.
    if (copying)
        return;
    // The slow checks run on a worker; the text is made and copied when its
    // result arrives, so the host's window never waits for them.
    GatherPlan plan;
    auto snapshot = snapshotInputs(plan);
    plan.withLookups = false;
    copying = true;
    sheet.copyReportButton.setButtonText(juce::translate("Copying..."));
    sheet.copyReportButton.setEnabled(false);
    sheet.resized();
    juce::WeakReference<CheckConnectionPopupContent> weak(this);
    // copyRun is separate from run, so a report can be copied while a check for the sheet is still
    // going.
    const bool started = copyRun.start(std::move(snapshot), plan, [weak, plan](std::shared_ptr<const Gathered> result) {
        juce::MessageManager::callAsync([weak, plan, result] {
            auto* self = weak.get();
            if (self == nullptr || result == nullptr)
                return;
            Gathered copy = *result;
            self->finishCopy(self->reportTextFor(self->adopt(std::move(copy), plan)));
        });
    });
    if (!started) {
        // The process is exiting: nothing to copy.
        copying = false;
        sheet.copyReportButton.setEnabled(true);
        sheet.copyReportButton.setButtonText(juce::translate("Copy report"));
        sheet.resized();
    }
}

void CheckConnectionPopupContent::finishCopy(const juce::String& text)
{
    // Cleared before the flash, whose label function reads it: left set, the button would return
    // to "Copying...".
    copying = false;
    sheet.copyReportButton.setEnabled(true);
    writeClipboard(text);
    // A copy started again within the flash keeps its working state.
    flashCopied(sheet.copyReportButton,
                [this] { return copying ? juce::translate("Copying...") : juce::translate("Copy report"); });
}

void CheckConnectionPopupContent::openFirewallSettings()
{
    // withFirewallButton leaves a command only when no settings tool was found, so an empty one
    // means opening the tool.
    if (firewallCommand.empty()) {
        openBlockerSettings(checkconn::BlockerAction::OpenFirewallSettings);
        return;
    }
    writeClipboard(sonvale::uifmt::fromUtf8(firewallCommand));
    flashCopied(sheet.openFirewallButton, [this] { return firewallButtonText(); });
}

void CheckConnectionPopupContent::copyBlockerText()
{
    const auto& b = sheet.blocker;
    // The rule name is preferred, and the program path is used when there is none. The choice is
    // captured by value, so the label that returns after the flash names what was copied, even if
    // another blocker is shown by then.
    const bool rule = !b.ruleName.empty();
    writeClipboard(sonvale::uifmt::fromUtf8(rule ? b.ruleName : b.programPath));
    flashCopied(sheet.copyButton,
                [rule] { return rule ? juce::translate("Copy rule name") : juce::translate("Copy program path"); });
}

void CheckConnectionPopupContent::onAction(checkconn::BlockerAction action)
{
    if (action == checkconn::BlockerAction::OpenHelpLink) {
        // The link must begin with the site root: the search is limited to position 0, so a link
        // that contains the root further on is not opened. A link that fails the test is ignored
        // without a message.
        const auto& link = sheet.blocker.helpLink;
        // Only pages of the maker's own site open from here.
        if (link.rfind(sonvale::product::kSiteRoot, 0) == 0)
            sonvale::platform::openUrl(link, sonvale::product::linkPolicy());
        return;
    }
    // AllowOnPrivateNetworks has no settings page, so openBlockerSettings returns false for it and
    // the sheet changes to the fallback guidance. For other actions a failed launch leaves the
    // sheet as it is.
    if (!openBlockerSettings(action) && action == checkconn::BlockerAction::AllowOnPrivateNetworks)
        sheet.setBlocker(checkconn::winAllowFallback(inputs, checkconn::uiTranslator()));
}

std::optional<sonvale::firewall::SettingsPage>
CheckConnectionPopupContent::settingsPageOf(checkconn::BlockerAction action)
{
    using sonvale::firewall::SettingsPage;
    using checkconn::BlockerAction;
    // Both firewall actions share one page, and so do both network actions. An empty result means
    // the action has no page: withWorkingButton then keeps the button, and openBlockerSettings
    // reports failure.
    switch (action) {
    case BlockerAction::OpenWindowsFirewall:
    case BlockerAction::OpenFirewallSettings: return SettingsPage::Firewall;
    case BlockerAction::OpenNetworkSettings:
    case BlockerAction::OpenLocalNetworkSettings: return SettingsPage::LocalNetwork;
    case BlockerAction::OpenWindowsSecurity: return SettingsPage::SecurityProducts;
    // Named one by one instead of using default, so a compiler that warns about unhandled
    // enumerators can point out an action added later.
    case BlockerAction::None:
    case BlockerAction::AllowOnPrivateNetworks:
    case BlockerAction::OpenHelpLink: break;
    }
    return std::nullopt;
}

bool CheckConnectionPopupContent::openBlockerSettings(checkconn::BlockerAction action)
{
    const auto page = settingsPageOf(action);
    if (!page)
        return false;
    // Looked up again at the press, because the tool may have been removed since the button was
    // drawn. An empty path ends the test before launchProgram is called, and true means the launch
    // was reported as opened.
    const auto tool = sonvale::firewall::installedSettingsTool(*page);
    return !tool.empty() && sonvale::platform::launchProgram(tool) == sonvale::platform::OpenResult::opened;
}
