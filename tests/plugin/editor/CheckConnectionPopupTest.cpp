// The Check connection popup and what the main view makes of connection
// checks, against a real processor: one run per press, a closed popup that
// gets no late result, the Remote probe shown by the next run, the copied
// report, help links, the view's check banner and its expiry, the automatic
// Wi-Fi and Remote probes, the status facts' state numbering, the notices
// list and the title-bar notice line. The gathering dials loopback only; the
// relay and the public hosts are closed loopback ports.
#include "tests/plugin/TempHome.h"
#include "tests/plugin/checkconn/ClosedPort.h"
#include "tests/plugin/UiTestSupport.h"
#include "platform/Firewall.h"
#include "platform/UrlOpener.h"
#include "plugin/PluginProcessor.h"
#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/RelayProbe.h"
#include "plugin/checkconn/StartBlocker.h"
#include "plugin/online/VersionCheck.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamController.h"
#include "plugin/editor/CheckConnectionPopup.h"
#include "plugin/editor/SonvaleEditor.h"
#include "plugin/uikit/StatusArea.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace sonvale::ui::test;
namespace checkconn = sonvale::checkconn;

namespace {

// Runs the message loop until `done` holds or `ms` pass.
template <typename F>
bool pumpUntil(F done, int ms = 15000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        dispatchPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits for a probe's background job to store its result.
bool probeDone(const std::shared_ptr<SonvaleView::AutoProbe>& record)
{
    return pumpUntil([&] {
        std::lock_guard lock(record->lock);
        return record->done;
    });
}

// A live stream whose listener left within two seconds three times: the
// status area then says "Listeners keep dropping.".
void dropListenersThrice(SonvaleProcessor& p, SonvaleView& view)
{
    p.connectionState.store(SonvaleProcessor::streaming);
    for (int i = 0; i < 3; ++i) {
        p.listenerCount.store(1);
        view.tick();
        p.listenerCount.store(0);
        view.tick();
    }
    view.tick(); // the drops are counted after the area is built
}

class CheckConnectionPopup : public ::testing::Test {
protected:
    CheckConnectionPopup()
    {
        checkconn::gather::setLoopbackOnlyForTest(true);
        checkconn::setPublicHostsForTest({ { "127.0.0.1", sonvale::checkconn::testing::closedLoopbackPort() }, { "127.0.0.1", sonvale::checkconn::testing::closedLoopbackPort() } });
        relayUrl = "ws://127.0.0.1:" + juce::String(sonvale::checkconn::testing::closedLoopbackPort()) + "/ws";
    }
    ~CheckConnectionPopup() override
    {
        // Every check thread ends before the next case.
        checkconn::threads::shutdown();
        checkconn::setPublicHostsForTest({});
        checkconn::gather::setLoopbackOnlyForTest(false);
        SessionRegistry::instance().resetForTesting();
    }
    void useClosedRelay(SonvaleProcessor& p)
    {
        std::lock_guard lock(p.stateLock);
        p.relayUrl = relayUrl;
    }

    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::String relayUrl;
};

} // namespace

TEST_F(CheckConnectionPopup, PopupRunsOnceAtATimeAndAClosedPopupGetsNoLateResult)
{
    SonvaleProcessor p;
    int blockers = 0;
    CheckConnectionPopupContent popup(p, [&](const checkconn::Blocker&) { ++blockers; });
    EXPECT_EQ(popup.getWidth(), 560);
    EXPECT_EQ(popup.getHeight(), 368);
    EXPECT_TRUE(popup.isRunning());
    EXPECT_FALSE(popup.getSheet().runAgainButton.isEnabled());
    popup.runDiagnostics(); // ignored while the first runs
    ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); }));
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(blockers, 1);
    EXPECT_TRUE(popup.getSheet().runAgainButton.isEnabled());
    // An idle Wi-Fi processor: the firewall preflight only, nothing streaming.
    EXPECT_EQ(popup.lastInputs().mode, checkconn::CheckMode::WiFi);
    EXPECT_EQ(popup.lastInputs().state, checkconn::StreamState::Stopped);
    EXPECT_FALSE(popup.lastInputs().streaming);
    EXPECT_EQ(popup.lastInputs().portAnswersLocally, checkconn::Tri::NoResult);

    int late = 0;
    {
        CheckConnectionPopupContent closing(p, [&](const checkconn::Blocker&) { ++late; });
        EXPECT_TRUE(closing.isRunning());
    }
    ASSERT_TRUE(pumpUntil([] { return checkconn::threads::running() == 0; }));
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(late, 0);
}

TEST_F(CheckConnectionPopup, RemoteRunShowsTheEarlierProbeAndTheViewKeepsTheBlockerUntilTheStateChanges)
{
    SonvaleProcessor p;
    p.remoteMode.store(true);
    useClosedRelay(p);
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    view.openCheckConnection();
    ASSERT_NE(view.currentSheet(), nullptr);
    auto* popup = dynamic_cast<CheckConnectionPopupContent*>(view.currentSheet()->getContent());
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !popup->isRunning(); }));
    // The first snapshot only kicked the probe: nothing tested, no blocker.
    EXPECT_EQ(popup->lastInputs().mode, checkconn::CheckMode::Remote);
    EXPECT_EQ(popup->lastInputs().relay.relayTcp, checkconn::Tri::NoResult);
    EXPECT_EQ(popup->lastInputs().relay.relayUrl, relayUrl.toStdString());
    EXPECT_FALSE(view.getCheckBanner().present);

    ASSERT_TRUE(pumpUntil([] { return checkconn::threads::running() == 0; }));
    popup->getSheet().runAgainButton.onClick();
    ASSERT_TRUE(pumpUntil([&] { return !popup->isRunning(); }));
    EXPECT_EQ(popup->lastInputs().relay.relayTcp, checkconn::Tri::No);
    EXPECT_EQ(popup->lastInputs().relay.publicTcp, checkconn::Tri::No);
    EXPECT_EQ(popup->getSheet().blocker.kind, checkconn::BlockerKind::NoInternet);

    // The view keeps the verdict as an error banner while the state holds.
    ASSERT_TRUE(view.getCheckBanner().present);
    EXPECT_EQ(view.getCheckBanner().severity, sonvale::status::Error);
    EXPECT_EQ(view.statusArea.getArea().banner.headline, view.getCheckBanner().headline);
    EXPECT_EQ(view.statusArea.getArea().banner.actionLabel, "Check connection");
    EXPECT_TRUE(view.helpButton.warningDot || (view.tick(), view.helpButton.warningDot));
    view.tick();
    EXPECT_TRUE(view.statusArea.getArea().banner.present);
    p.connectionState.store(SonvaleProcessor::starting);
    view.tick();
    EXPECT_FALSE(view.getCheckBanner().present);
    EXPECT_FALSE(view.statusArea.getArea().banner.present);
    p.connectionState.store(SonvaleProcessor::idle);

    // A run without a blocker empties the banner.
    view.onCheckedBlocker(checkconn::Blocker {});
    EXPECT_FALSE(view.getCheckBanner().present);
}

// After a failed Remote start the status line's "Check connection" checks
// the relay, and a Wi-Fi verdict never replaces or clears the Remote banner.
TEST_F(CheckConnectionPopup, ARemoteErrorIsCheckedAtTheRelayAndKeepsItsBanner)
{
    SonvaleProcessor p;
    p.remoteMode.store(true);
    useClosedRelay(p);
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    p.streamError.store(SonvaleProcessor::relayUnreachable);
    p.connectionState.store(SonvaleProcessor::error);
    view.openCheckConnection();
    ASSERT_NE(view.currentSheet(), nullptr);
    auto* popup = dynamic_cast<CheckConnectionPopupContent*>(view.currentSheet()->getContent());
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !popup->isRunning(); }));
    EXPECT_EQ(popup->lastInputs().mode, checkconn::CheckMode::Remote);
    EXPECT_EQ(popup->lastInputs().relay.relayUrl, relayUrl.toStdString());
    view.closeSheet();

    checkconn::Blocker remote;
    remote.kind = checkconn::BlockerKind::NoInternet;
    remote.scope = checkconn::BlockerScope::Remote;
    remote.title = "Can't reach Sonvale Remote";
    view.onCheckedBlocker(remote, checkconn::CheckMode::Remote);
    ASSERT_TRUE(view.getCheckBanner().present);
    checkconn::Blocker wifi;
    wifi.kind = checkconn::BlockerKind::PublicNetwork;
    wifi.title = "Not streaming yet";
    for (const auto& late : { checkconn::Blocker {}, wifi }) {
        view.onCheckedBlocker(late, checkconn::CheckMode::WiFi);
        EXPECT_EQ(view.getCheckBanner().headline, "Can't reach Sonvale Remote");
    }
    view.tick();
    EXPECT_EQ(view.statusArea.getArea().banner.headline, "Can't reach Sonvale Remote");
    p.connectionState.store(SonvaleProcessor::idle);
    p.streamError.store(SonvaleProcessor::none);
}

TEST_F(CheckConnectionPopup, CopiedReportCarriesTheHostFacts)
{
    SonvaleProcessor p;
    p.setRateAndBufferSizeDetails(44100.0, 256);
    {
        std::lock_guard lock(p.stateLock);
        // A restored project's name, as a hostile one gives it.
        p.streamName = juce::String::fromUTF8("Drums \x1b[2J\x1b]2:pwn\x07 \xe6\x97\xa5\xe6\x9c\xac");
    }
    CheckConnectionPopupContent popup(p, {});
    ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); }));
    juce::String text;
    popup.writeClipboard = [&](const juce::String& copied) { text = copied; };
    popup.getSheet().copyReportButton.onClick();
    ASSERT_TRUE(pumpUntil([&] { return text.isNotEmpty(); }));
    for (const char* line : { "Sample Rate: 44100 Hz\n", "Buffer Size: 256 samples\n", "PIN: Not set\n",
                              "Dropped audio: none since Start\n", "Repairs served: 0 frames in 0 requests (0 no longer held)\n",
                              "\nStream name: Drums \\x1B[2J\\x1B]2:pwn\\x07 \xe6\x97\xa5\xe6\x9c\xac\n", "CPU: " })
        EXPECT_TRUE(text.contains(juce::String::fromUTF8(line))) << line << "\n" << text;
    EXPECT_FALSE(text.containsAnyOf(juce::String::fromUTF8("\x1b\x07"))) << text;
    // No Wi-Fi stream ran: no legacy section; no relay: no recent events.
    EXPECT_FALSE(text.contains("-- Diagnostic checks --")) << text;
    EXPECT_FALSE(text.contains("Recent events")) << text;
    EXPECT_FALSE(text.contains("Error: ")) << text;
}

// With no name typed the report named an empty stream while phones saw the
// name the start chose: the track's, else "Final Mix".
TEST_F(CheckConnectionPopup, CopiedReportNamesTheStreamPhonesSee)
{
    SonvaleProcessor p;
    struct Case {
        const char* typed;
        const char* track;
        const char* shown;
    } cases[] = {
        { "", "", "Final Mix" },
        { "  ", "Vocals ", "Vocals" },
        { "Drums", "Vocals", "Drums" },
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(p.stateLock);
            p.streamName = c.typed;
            p.trackName = c.track;
        }
        CheckConnectionPopupContent popup(p, {});
        ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); }));
        juce::String text;
        popup.writeClipboard = [&](const juce::String& copied) { text = copied; };
        popup.getSheet().copyReportButton.onClick();
        ASSERT_TRUE(pumpUntil([&] { return text.isNotEmpty(); }));
        EXPECT_TRUE(text.contains(juce::String("\nStream name: ") + c.shown + "\n")) << c.shown << "\n" << text;
    }
}

// "Copy report" on a live Wi-Fi stream: the click only starts the checks on a
// worker (the host's window never waits for the self-tests and the firewall
// commands); a later message fills the clipboard and the button says so.
TEST_F(CheckConnectionPopup, CopyReportGathersOffTheMessageThreadAndCopiesFromALaterMessage)
{
    SonvaleProcessor p;
    p.setRateAndBufferSizeDetails(48000.0, 480);
    auto* controller = p.getController();
    ASSERT_NE(controller, nullptr);
    controller->startAsync("Mix", "", false, "", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return p.connectionState.load() == SonvaleProcessor::streaming; }));

    {
        CheckConnectionPopupContent popup(p, {});
        ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); }));
        std::vector<juce::String> copied;
        popup.writeClipboard = [&](const juce::String& text) { copied.push_back(text); };
        auto& button = popup.getSheet().copyReportButton;

        button.onClick();
        EXPECT_TRUE(copied.empty()) << "the report was built inside the click";
        EXPECT_TRUE(popup.isCopying());
        EXPECT_EQ(button.getButtonText(), "Copying...");
        EXPECT_FALSE(button.isEnabled());
        button.onClick(); // a second click while the first gathers starts nothing

        ASSERT_TRUE(pumpUntil([&] { return !copied.empty(); }));
        pumpUntil([] { return false; }, 200);
        ASSERT_EQ(copied.size(), 1u);
        EXPECT_TRUE(copied[0].contains("Stream state: Streaming\n")) << copied[0];
        EXPECT_TRUE(copied[0].contains("Port answers on this computer: yes\n")) << copied[0];
        EXPECT_TRUE(copied[0].contains("-- Diagnostic checks --")) << copied[0];
        // The name phones see is the instance DNS-SD registered, not the one typed (none here).
        EXPECT_TRUE(copied[0].contains("\nStream name: Mix:" + juce::String(controller->lanServerPort()) + "\n"))
            << copied[0];
        EXPECT_FALSE(popup.isCopying());
        EXPECT_TRUE(button.isEnabled());
        EXPECT_EQ(button.getButtonText(), "Copied");
        EXPECT_EQ(popup.lastInputs().portAnswersLocally, checkconn::Tri::Yes);

        // Closed while a copy gathers: the late result goes nowhere.
        button.onClick();
        EXPECT_TRUE(popup.isCopying());
    }
    ASSERT_TRUE(pumpUntil([] { return checkconn::threads::running() == 0; }));
    pumpUntil([] { return false; }, 200);
    controller->stop();
    ASSERT_TRUE(pumpUntil([&] { return p.connectionState.load() == SonvaleProcessor::idle; }));
}

// With no thread to be had the popup used to say "Checked just now" over
// what it showed before.
TEST_F(CheckConnectionPopup, ACheckThatCouldNotStartSaysSo)
{
    SonvaleProcessor p;
    CheckConnectionPopupContent popup(p, {});
    ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); }));
    auto& sheet = popup.getSheet();
    const auto before = sheet.getHeadline().getText();
    for (int i = 0; i < 2; ++i) { // over a report, and over the could-not-run face itself
        checkconn::threads::failNextLaunchForTest();
        popup.runDiagnostics();
        EXPECT_FALSE(popup.isRunning());
        EXPECT_TRUE(sheet.runAgainButton.isEnabled());
        EXPECT_NE(sheet.getStatusLabel().getText(), "Checked just now");
        EXPECT_EQ(sheet.getStatusLabel().getText(), "The check couldn't run");
        // The report face has no status line: its headline says it.
        if (!sheet.getStatusLabel().isVisible()) {
            EXPECT_EQ(sheet.getHeadline().getText(), "The check couldn't run") << before;
        }
    }
    // A check that runs again shows its own result.
    popup.runDiagnostics();
    ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); }));
    EXPECT_EQ(sheet.getHeadline().getText(), before);
}

// Run by ctest in a network namespace of its own (plugin_view_copy_report_dropping,
// needs root): an nftables rule there drops the stream's port, so every
// self-test of the check waits out its limit. The click still returns at
// once; the report arrives later and names the block.
TEST_F(CheckConnectionPopup, CopyReportWithAFirewallDroppingTheStreamsPort)
{
    if (std::getenv("SONVALE_OWN_NETNS") == nullptr)
        GTEST_SKIP() << "changes the nftables ruleset: runs in its own network namespace only";
    SonvaleProcessor p;
    auto* controller = p.getController();
    controller->startAsync("Mix", "", false, "", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return p.connectionState.load() == SonvaleProcessor::streaming; }));
    const auto port = controller->lanServerPort();
    ASSERT_NE(port, 0);
    const auto rules = home.path / "drop.nft";
    std::ofstream(rules) << "table inet sonvaletest {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                         << "  tcp dport " << port << " drop\n }\n}\n";
    ASSERT_EQ(std::system(("/usr/sbin/nft -f '" + rules.string() + "'").c_str()), 0);

    {
        CheckConnectionPopupContent popup(p, {});
        ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); }, 30000));
        std::vector<juce::String> copied;
        popup.writeClipboard = [&](const juce::String& text) { copied.push_back(text); };
        popup.getSheet().copyReportButton.onClick();
        EXPECT_TRUE(copied.empty()) << "the report was built inside the click";
        EXPECT_EQ(popup.getSheet().copyReportButton.getButtonText(), "Copying...");
        ASSERT_TRUE(pumpUntil([&] { return !copied.empty(); }, 30000));
        EXPECT_TRUE(copied[0].contains("Port answers on this computer: no\n")) << copied[0];
        EXPECT_TRUE(copied[0].contains("BLOCKED by firewall")) << copied[0];
        // The rest of the clipboard says the same: nothing found wrong, or a
        // reach from the network, would contradict the headline.
        EXPECT_FALSE(copied[0].contains("Nothing wrong found")) << copied[0];
        EXPECT_FALSE(copied[0].contains("Reachable from network")) << copied[0];
        EXPECT_FALSE(copied[0].contains("Firewall disabled")) << copied[0];
        EXPECT_EQ(popup.getSheet().copyReportButton.getButtonText(), "Copied");
    }
    ASSERT_TRUE(pumpUntil([] { return checkconn::threads::running() == 0; }, 30000));
    controller->stop();
    ASSERT_TRUE(pumpUntil([&] { return p.connectionState.load() == SonvaleProcessor::idle; }));
}

// The firewall button on Linux: a settings tool when one is installed, else
// the command that lets phones in, copied; with neither, no button. A blocker
// button whose tool is missing is not shown.
TEST_F(CheckConnectionPopup, FirewallButtonsNeverDoNothing)
{
    namespace fs = std::filesystem;
    const auto root = home.path / "tools";
    const auto place = [&](const char* path) {
        const auto file = root / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\ntouch '" << (home.path / "opened").string() << "'\n";
        ::chmod(file.c_str(), 0700);
    };
    fs::create_directories(root);
    sonvale::firewall::setToolRootForTest(root.string());

    SonvaleProcessor p;
    CheckConnectionPopupContent popup(p, {});
    ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); })); // the first run's result first
    std::vector<juce::String> copied;
    popup.writeClipboard = [&](const juce::String& text) { copied.push_back(text); };
    auto& sheet = popup.getSheet();

    checkconn::Inputs blocked;
    blocked.os = checkconn::Os::Other;
    blocked.state = checkconn::StreamState::Streaming;
    blocked.streaming = true;
    blocked.dawName = "Ardour";
    blocked.wifiAddress = "192.168.1.20";
    blocked.port = 52100;
    blocked.portAnswersLocally = checkconn::Tri::Yes;
    blocked.selfConnectWifi = checkconn::Tri::Yes;
    blocked.incoming = checkconn::Incoming::Blocked;
    blocked.firewallOn = true;

    // Neither a tool nor ufw: the detail says what to allow, no button.
    popup.showResult(blocked);
    EXPECT_EQ(sheet.report.status, checkconn::ReportStatus::FirewallBlocksHost);
    EXPECT_FALSE(sheet.openFirewallButton.isVisible());

    // ufw installed but not what drops the port (off, or letting it in while
    // another nftables table drops it): its command would let nobody in.
    place("usr/sbin/ufw");
    popup.showResult(blocked);
    EXPECT_FALSE(sheet.openFirewallButton.isVisible());

    // ufw is what drops it: the button copies its command.
    blocked.ufwIsTheFix = true;
    popup.showResult(blocked);
    ASSERT_TRUE(sheet.openFirewallButton.isVisible());
    EXPECT_EQ(sheet.openFirewallButton.getButtonText(), "Copy command");
    sheet.openFirewallButton.onClick();
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0], "sudo ufw allow 52100/tcp");
    EXPECT_EQ(sheet.openFirewallButton.getButtonText(), "Copied");
    EXPECT_FALSE(fs::exists(home.path / "opened"));

    // A settings tool: the button opens it.
    place("usr/bin/gufw");
    popup.showResult(blocked);
    ASSERT_TRUE(sheet.openFirewallButton.isVisible());
    EXPECT_EQ(sheet.openFirewallButton.getButtonText(), "Open firewall settings");
    sheet.openFirewallButton.onClick();
    sonvale::platform::reapOpenedChildren(true);
    EXPECT_EQ(copied.size(), 1u);
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(home.path / "opened"); }, 5000));

    // A blocker whose button opens a page: kept with its tool, gone without.
    auto allBlocked = blocked;
    allBlocked.os = checkconn::Os::MacOs;
    allBlocked.blockAllIncoming = true;
    popup.showResult(allBlocked);
    EXPECT_EQ(sheet.blocker.action, checkconn::BlockerAction::OpenFirewallSettings);
    EXPECT_TRUE(sheet.actionButton.isVisible());
    fs::remove(root / "usr/bin/gufw");
    popup.showResult(allBlocked);
    EXPECT_EQ(sheet.blocker.kind, checkconn::BlockerKind::MacBlocksAllIncoming);
    EXPECT_EQ(sheet.blocker.action, checkconn::BlockerAction::None);
    EXPECT_FALSE(sheet.actionButton.isVisible());
    sonvale::firewall::setToolRootForTest({});
}

// What the status line says on Linux: no macOS prompt hint, and avahi-daemon
// named when DNS-SD says it is not running.
TEST_F(CheckConnectionPopup, StatusLineSpeaksLinux)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    EXPECT_EQ(editor.getView()->statusFacts().allowPromptText, "");

    using enum checkconn::Os;
    struct Case { bool pending; int error; bool advertised; checkconn::Os os; const char* text; };
    const char* qr = "The app can't find this stream by itself. Show the QR code instead.";
    const Case cases[] = {
        { true, -65563, false, Other, "Making this stream visible to the app..." },
        { false, -65563, false, Other,
          "Automatic discovery is off on this computer because avahi-daemon is not running. Show the QR code so "
          "listeners can join." },
        { false, -65555, false, Other, qr },
        { false, -65570, false, Other, qr },
        { false, 0, false, Other, qr },
        { false, 0, true, Other, "" },
        { false, -65570, false, MacOs,
          "macOS is blocking discovery. Allow your DAW in System Settings > Privacy & Security > Local Network." },
        { false, 0, true, MacOs, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SonvaleView::discoveryNotice(c.pending, c.error, c.advertised, c.os), c.text) << c.error;
    // avahi may run while the plug-in cannot reach the system bus (a sandboxed
    // DAW): that is not called a stopped daemon.
    EXPECT_EQ(SonvaleView::discoveryNotice(false, -65563, false, Other, false),
              "Automatic discovery is off because Sonvale can't reach avahi-daemon from this DAW: the system message "
              "bus is out of its reach. Show the QR code so listeners can join.");
    EXPECT_EQ(SonvaleView::discoveryNotice(false, 0, false, Other, false), qr);
}

TEST_F(CheckConnectionPopup, HelpLinksOpenOnlyOnTheMakersSite)
{
    const auto marker = home.path / "opened";
    const auto script = home.path / "opener.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << marker.string() << "'\n";
    }
    ::chmod(script.c_str(), 0700);
    sonvale::platform::setOpenerProgramForTests(script.string());

    SonvaleProcessor p;
    CheckConnectionPopupContent popup(p, {});
    ASSERT_TRUE(pumpUntil([&] { return !popup.isRunning(); })); // the first run's result first
    auto& sheet = popup.getSheet();
    for (const char* link : { "https://example.com/help/x", "http://sonvale.net/help/x", "https://sonvale.net.example.com/x" }) {
        sheet.blocker.helpLink = link;
        sheet.onAction(checkconn::BlockerAction::OpenHelpLink);
    }
    sheet.blocker.helpLink = "https://sonvale.net/help/windows-firewall/eset";
    sheet.onAction(checkconn::BlockerAction::OpenHelpLink);
    sonvale::platform::reapOpenedChildren(true);
    sonvale::platform::setOpenerProgramForTests({});
    std::ifstream in(marker);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "https://sonvale.net/help/windows-firewall/eset\n");
}

TEST_F(CheckConnectionPopup, StatusFactsNumberTheStatesAsTheModelDoes)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    using enum checkconn::StreamState;
    const std::pair<int, checkconn::StreamState> states[] = {
        { 0, Stopped }, { 1, Connecting }, { 2, Reconnecting }, { 3, Streaming }, { 4, Error }, { 5, Stopped }, { -1, Stopped }
    };
    for (const auto& [processorState, modelState] : states) {
        p.connectionState.store(processorState);
        EXPECT_EQ(view.statusFacts().state, modelState) << processorState;
    }
    p.connectionState.store(SonvaleProcessor::idle);
}

TEST_F(CheckConnectionPopup, WifiProbeStartsAfterAMinuteWithoutListenersAndEndsWithOne)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    p.connectionState.store(SonvaleProcessor::streaming);
    for (int i = 0; i < 1800; ++i)
        view.tick();
    EXPECT_EQ(view.currentProbe(), nullptr);
    EXPECT_FALSE(view.statusFacts().firewallSuspected);
    view.tick();
    ASSERT_NE(view.currentProbe(), nullptr);
    EXPECT_TRUE(view.isWifiProbeStarted());
    EXPECT_TRUE(view.statusFacts().firewallSuspected);
    const auto record = view.currentProbe();

    // A listener joins while the probe runs: its result is never shown.
    p.listenerCount.store(1);
    view.tick();
    EXPECT_EQ(view.currentProbe(), nullptr);
    EXPECT_FALSE(view.isWifiProbeStarted());
    ASSERT_TRUE(probeDone(record));
    view.tick();
    EXPECT_FALSE(view.getAutoDetectBanner().present);
    p.listenerCount.store(0);
    p.connectionState.store(SonvaleProcessor::idle);
}

TEST_F(CheckConnectionPopup, RemoteProbeStartsAtOnceForAnUnreachableRelayAndShowsItsBlocker)
{
    SonvaleProcessor p;
    p.remoteMode.store(true);
    useClosedRelay(p);
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    p.streamError.store(SonvaleProcessor::relayUnreachable);
    p.connectionState.store(SonvaleProcessor::error);
    view.tick();
    ASSERT_TRUE(view.isRemoteProbeRunning());
    const auto record = view.currentProbe();
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(probeDone(record));
    view.tick();
    EXPECT_TRUE(record->taken);
    ASSERT_TRUE(view.getAutoDetectBanner().present);
    EXPECT_EQ(view.getAutoDetectBanner().severity, sonvale::status::Error);
    view.tick();
    EXPECT_EQ(view.statusArea.getArea().banner.headline, view.getAutoDetectBanner().headline);

    // Trouble over: the probe and its banner go.
    p.connectionState.store(SonvaleProcessor::idle);
    p.streamError.store(0);
    view.tick();
    view.tick(); // the area is built before the probes are looked at
    EXPECT_FALSE(view.isRemoteProbeRunning());
    EXPECT_EQ(view.currentProbe(), nullptr);
    EXPECT_FALSE(view.statusArea.getArea().banner.present);
}

TEST_F(CheckConnectionPopup, AManualCheckSupersedesAProbeStillRunning)
{
    SonvaleProcessor p;
    p.remoteMode.store(true);
    useClosedRelay(p);
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    p.connectionState.store(SonvaleProcessor::reconnecting);
    for (int i = 0; i < 299; ++i)
        view.tick();
    EXPECT_FALSE(view.isRemoteProbeRunning());
    view.tick(); // the 300th tick of trouble
    ASSERT_TRUE(view.isRemoteProbeRunning());
    const auto record = view.currentProbe();
    view.onCheckedBlocker(checkconn::Blocker {});
    EXPECT_TRUE(record->taken);
    ASSERT_TRUE(probeDone(record));
    view.tick();
    EXPECT_FALSE(view.getAutoDetectBanner().present);
    p.connectionState.store(SonvaleProcessor::idle);
}

TEST_F(CheckConnectionPopup, NoticesListFollowsTheAreaAndDismissalsKeepOneKey)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    dropListenersThrice(p, view);
    const auto notices = view.statusArea.getArea().notices;
    ASSERT_FALSE(notices.empty());
    view.showNoticesList();
    ASSERT_NE(view.currentSheet(), nullptr);
    auto* list = dynamic_cast<sonvale::ui::NoticesList*>(view.currentSheet()->getContent());
    ASSERT_NE(list, nullptr);
    const auto box = view.currentSheet()->boxBounds();
    const auto area = view.statusArea.getBounds();
    EXPECT_EQ(box.getBottom(), area.getY() - 4);
    EXPECT_EQ(box.getX(), area.getX());
    EXPECT_EQ(box.getWidth(), area.getWidth());
    // A status area high up: the list opens upward but never above y 12.
    view.closeSheet();
    view.statusArea.setBounds(24, 20, area.getWidth(), 32);
    view.showNoticesList();
    ASSERT_NE(view.currentSheet(), nullptr);
    EXPECT_EQ(view.currentSheet()->boxBounds(), juce::Rectangle<int>(24, 12, area.getWidth(), 4));
    view.layoutStatusArea();
    view.syncNoticesList();
    EXPECT_EQ(view.currentSheet()->boxBounds().getBottom(), area.getY() - 4) << "re-anchored to the area";

    sonvale::status::Notice plain;
    plain.text = "Hello";
    view.dismissNotice(plain);
    view.dismissNotice(plain);
    plain.key = "k";
    view.dismissNotice(plain);
    EXPECT_EQ(view.getDismissedNoticeKeys(), juce::StringArray({ "t:Hello", "i:k" }));
    sonvale::status::Notice pinned = plain;
    pinned.pinned = true;
    pinned.key = "pinned";
    view.dismissNotice(pinned);
    EXPECT_EQ(view.getDismissedNoticeKeys().size(), 2);

    // Dismissing every notice closes the open list.
    for (const auto& n : notices)
        view.dismissNotice(n);
    EXPECT_TRUE(view.statusArea.getArea().notices.empty());
    EXPECT_EQ(view.currentSheet(), nullptr);
    p.connectionState.store(SonvaleProcessor::idle);
}

TEST_F(CheckConnectionPopup, NoticeLineShowsTheUpdateThenTheNewsThenNothing)
{
    const auto stateFile = (home.path / "SonvaleUpdate.settings").string();
    {
        juce::PropertiesFile::Options o;
        o.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile f(juce::File(stateFile), o);
        f.setValue("update.latestVersion", "1.0.23");
        f.setValue("update.latestUrl", "https://sonvale.net/download/");
        f.setValue("update.lastCheckMs", juce::String(juce::Time::currentTimeMillis()));
        f.setValue("news.id", "spring-1");
        f.setValue("news.text", "Spring release notes");
        f.setValue("news.url", "https://sonvale.net/news/spring");
        f.saveIfNeeded();
    }
    sonvale::update::TestOverrides overrides;
    overrides.address = "https://127.0.0.1:" + std::to_string(sonvale::checkconn::testing::closedLoopbackPort()) + "/version";
    overrides.file = stateFile;
    overrides.version = "1.0.22";
    sonvale::update::setTestOverrides(overrides);

    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    const int helpX = view.helpButton.getX();
    ASSERT_TRUE(view.noticeLine.isVisible());
    EXPECT_TRUE(view.noticeDismiss.isVisible());
    EXPECT_EQ(view.noticeLine.getButtonText(), "Update available: 1.0.23");
    EXPECT_EQ(view.noticeLine.getBounds(), juce::Rectangle<int>(helpX - 206, 12, 170, 20));
    EXPECT_EQ(view.noticeDismiss.getBounds(), juce::Rectangle<int>(helpX - 34, 8, 28, 28));
    // The update's own notice in the status area offers its sheet.
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = render(view, scale);
        EXPECT_GT(countNear(image, scale, view.noticeLine.getBounds().withHeight(16), Pal::Smoke, 60), 10) << scale;
        EXPECT_GT(countNear(image, scale, { helpX - 206, 30, 170, 1 }, Pal::Coal, 8), 100) << scale;
    }

    view.noticeDismiss.onClick();
    EXPECT_EQ(view.noticeLine.getButtonText(), "Spring release notes");
    EXPECT_EQ(view.noticeLine.getBounds(), juce::Rectangle<int>(helpX - 256, 12, 220, 20));
    view.noticeDismiss.onClick();
    EXPECT_FALSE(view.noticeLine.isVisible());
    EXPECT_FALSE(view.noticeDismiss.isVisible());
    sonvale::update::shutdown();
}

TEST_F(CheckConnectionPopup, TalkbackIndicatorPulsesWhileAListenerHoldsTheSlot)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    view.tick();
    EXPECT_FALSE(view.talkbackLabel.isVisible());
    p.talkbackReceiver->setTalkbackAllowed(true);
    ASSERT_TRUE(p.talkbackReceiver->handleTalkbackRequest("lan-1"));
    float lowest = 1.0f, highest = 0.0f;
    for (int i = 0; i < 60; ++i) {
        view.tick();
        ASSERT_TRUE(view.talkbackLabel.isVisible());
        lowest = std::min(lowest, view.talkbackLabel.getAlpha());
        highest = std::max(highest, view.talkbackLabel.getAlpha());
    }
    // One 60-tick period of 0.7 + 0.3 sin: from about 0.4 to 1.
    EXPECT_LT(lowest, 0.45f);
    EXPECT_GT(highest, 0.95f);
    EXPECT_LE(view.talkbackLabel.getRight(), view.noticeLine.getX());
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = render(view, scale);
        EXPECT_GT(countNear(image, scale, view.talkbackLabel.getBounds(), Pal::Alive, 60), 5) << scale;
    }
    p.talkbackReceiver->handleTalkbackEnded("lan-1");
    view.tick();
    EXPECT_FALSE(view.talkbackLabel.isVisible());
}

// Run by ctest in a network namespace with only loopback
// (plugin_view_without_network); skipped where this machine has a network.
TEST_F(CheckConnectionPopup, RemoteReconnectingWithoutANetworkShowsTheNoInternetBanner)
{
    const bool expected = std::getenv("SONVALE_EXPECT_NO_NETWORK") != nullptr;
    if (sonvale::startblock::hasUsableNetwork(sonvale::startblock::localAddresses())) {
        if (expected)
            FAIL() << "the namespace has a usable network";
        GTEST_SKIP() << "needs a machine without a usable network";
    }
    SonvaleProcessor p;
    p.remoteMode.store(true);
    useClosedRelay(p);
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    p.connectionState.store(SonvaleProcessor::reconnecting);
    view.tick();
    view.tick(); // the network is read in one tick, the area built from it in the next
    const auto& banner = view.statusArea.getArea().banner;
    ASSERT_TRUE(banner.present);
    EXPECT_EQ(banner.severity, sonvale::status::Error);
    EXPECT_EQ(banner.headline, "This computer has no internet");
    EXPECT_EQ(banner.actionLabel, "Check connection");
    EXPECT_FALSE(view.getCheckBanner().present) << "no check was run";
    p.connectionState.store(SonvaleProcessor::idle);
    view.tick();
    view.tick();
    EXPECT_FALSE(view.statusArea.getArea().banner.present);
}
