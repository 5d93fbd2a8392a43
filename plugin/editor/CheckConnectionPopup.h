#pragma once
// The Check connection popup: a quick snapshot of the live objects on the
// message thread, the slow checks on one check run's worker (which sees only
// copies), then the rules' report and blocker in the sheet. The chosen
// blocker goes back to the view; "Copy report" puts the plain-text report on
// the clipboard. A run whose popup closed meanwhile is dropped.
//
// Owner: the view's sheet overlay. Thread: message.
#include "platform/Firewall.h"
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/RelayProbe.h"
#include "plugin/checkconn/SelfTest.h"
#include "plugin/sheets/CheckConnectionSheet.h"
#include "plugin/uikit/Controls.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class SonvaleProcessor;
class StreamController;

class CheckConnectionPopupContent : public juce::Component {
public:
    using Inputs = sonvale::checkconn::Inputs;
    using GatherPlan = sonvale::checkconn::gather::GatherPlan;
    using Gathered = sonvale::checkconn::gather::Gathered;

    // Starts the first run at once.
    CheckConnectionPopupContent(SonvaleProcessor& processor,
                                std::function<void(const sonvale::checkconn::Blocker&)> onBlocker);
    ~CheckConnectionPopupContent() override;

    void paint(juce::Graphics&) override {}
    void resized() override;

    // Starts a run on a worker unless one is in flight.
    void runDiagnostics();
    [[nodiscard]] bool isRunning() const { return running; }

    Inputs snapshotInputs(GatherPlan& plan);
    Inputs adopt(Gathered&& gathered, const GatherPlan& plan);
    void showResult(Inputs in);

    // The report text of gathered inputs, which become the popup's inputs.
    juce::String reportTextFor(Inputs in);
    juce::String composeReportText(const Inputs& in, const sonvale::checkconn::Report& report);

    // The advertising facts of a controller: whether the advertisement is
    // healthy, whether a permission refused it, whether avahi-daemon is not
    // running, and the stream's port.
    using Advertising = sonvale::checkconn::gather::Advertising;
    static Advertising advertisingOf(const StreamController& controller);
    static sonvale::checkconn::gather::ServiceHint serviceHintOf(const StreamController& controller);
    // Listeners over Wi-Fi and the phones' failure reports.
    static void fillPhoneFacts(Inputs& in, const StreamController& controller);
    // The processor's relay endpoint, else the maker's relay.
    static std::string relayUrlOf(const SonvaleProcessor& processor);
    // The relay facts the controller and its health record hold.
    static void fillRelayFacts(Inputs& in, const SonvaleProcessor& processor, const StreamController& controller);
    // The numbering of the stream state the check and the status area share:
    // streaming 2, starting 1, reconnecting 3, error 4, else 0.
    static sonvale::checkconn::StreamState checkState(int processorState);
    // Whether a check now tests the relay (Remote) rather than the Wi-Fi
    // stream: a running stream by its relay session, anything else (idle,
    // starting, a failed start) by the mode the user chose.
    static bool checksRelay(const SonvaleProcessor& processor);

    // Opens the system tool of a blocker's action; false when none opened.
    static bool openBlockerSettings(sonvale::checkconn::BlockerAction action);
    // The settings page an action opens; none for actions that open no tool.
    static std::optional<sonvale::firewall::SettingsPage> settingsPageOf(sonvale::checkconn::BlockerAction action);

    // Where copied texts go (tests replace it).
    std::function<void(const juce::String&)> writeClipboard = [](const juce::String& text) {
        juce::SystemClipboard::copyTextToClipboard(text);
    };
    // A Copy report whose checks still run.
    [[nodiscard]] bool isCopying() const { return copying; }

    [[nodiscard]] sonvale::ui::CheckConnectionSheet& getSheet() { return sheet; }
    [[nodiscard]] const Inputs& lastInputs() const { return inputs; }

private:
    void copyReport();
    void finishCopy(const juce::String& text);
    void copyBlockerText();
    void openFirewallSettings();
    sonvale::checkconn::Report withFirewallButton(sonvale::checkconn::Report report);
    sonvale::checkconn::Blocker withWorkingButton(sonvale::checkconn::Blocker b);
    juce::String firewallButtonText() const;
    void onAction(sonvale::checkconn::BlockerAction action);
    void flashCopied(juce::TextButton& button, std::function<juce::String()> normalText);

    SonvaleProcessor& processor;
    std::function<void(const sonvale::checkconn::Blocker&)> onBlocker;
    sonvale::ui::CheckConnectionSheet sheet;
    Inputs inputs;
    std::string lookupCode;
    sonvale::checkconn::ShareCodeLookup lookupResult = sonvale::checkconn::ShareCodeLookup::NotChecked;
    sonvale::RelayProbe relayProbe;
    sonvale::checkconn::selftest::DiagnosticResult legacy;
    bool hasLegacy = false;
    bool running = false;
    sonvale::checkconn::gather::CheckRun run;
    bool copying = false;
    sonvale::checkconn::gather::CheckRun copyRun;
    std::string firewallCommand; // copied by the firewall button when no settings tool is installed
    std::map<juce::TextButton*, sonvale::ui::DelayedCall> flashes; // a button's "Copied" back to its text

    JUCE_DECLARE_WEAK_REFERENCEABLE(CheckConnectionPopupContent)
};
