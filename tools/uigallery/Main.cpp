// sonvale-uigallery: the UI kit's components in one real window, for
// screenshots under Xvfb in any shipped language.
//
//   sonvale-uigallery --lang TAG --out FILE.png
//   sonvale-uigallery --lang TAG --sheets PREFIX
//
// The second form shows the Check connection sheet in its sheet box, filled
// by the real rules from sample facts (three blockers, the ready guidance, a
// report without blocker, and three Linux scenes), one shot each:
// PREFIX-NAME.png.
// Prints "glyphs: all drawn" when every character of every text shown comes
// from a face that has it (no replacement box), else each missing character,
// and exits 1. Needs a display (xvfb-run).
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/CheckTranslation.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/sheets/CheckConnectionSheet.h"
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/NoticeLine.h"
#include "plugin/uikit/Palette.h"
#include "plugin/uikit/SheetOverlay.h"
#include "plugin/uikit/StatusArea.h"
#include "plugin/uitext/TextFormat.h"
#include "plugin/uikit/TextWrap.h"
#include "plugin/prefs/UiLanguage.h"
#include "plugin/uikit/VoidLookAndFeel.h"
#include "tools/vst3host/X11Screenshot.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace sonvale;
using namespace sonvale::ui;

// Looks the key up in the translation active at the time of the call. Texts are fetched when a
// component is built or filled, so main applies the language tag before it creates one.
juce::String tr(const char* key) { return juce::translate(key); }

// Sets a streaming state and several troubles at once, so one status::build result supplies the
// title, the detail and the list of notices. The Gallery constructor feeds that same result to
// both the status area and the notices list.
status::Area sampleArea()
{
    status::Facts f;
    f.state = uirules::StreamState::Streaming;
    f.codecText = uifmt::codecLabel("AAC 256 kbps (Apple)").toStdString();
    f.listenersText = uifmt::listenersText(3).toStdString();
    f.listenersDropping = true;
    f.codeFailed = true;
    f.service = netsvcstatus::Why::not_responding;
    f.phoneUnreachable = true;
    f.discoveryText = tr("Automatic discovery is off on this computer because avahi-daemon is not running. "
                         "Show the QR code so listeners can join.")
                          .toStdString();
    return status::build(f);
}

// Places each component by hand in a fixed 720 by 640 window. The constructor fills the components
// and copies their texts into the texts list, which missingGlyphs reads later. That list is kept
// by hand: a new component's text is checked only once it is added there too.
class Gallery : public juce::Component {
public:
    Gallery()
        : segmented({ tr("Live"), tr("Ready"), tr("Remote") })
        , drop({ uifmt::codecLabel("AAC 256 kbps (Apple)"), uifmt::codecLabel("Lossless PCM"), "Opus 128 kbps" })
        , gear(IconButton::gear, tr("Close"))
        , help(IconButton::help, tr("Notices"))
        , link(tr("Download update"))
    {
        segmented.setTextType(sonvale::ui::TextRole::Body);
        segmented.setSelected(2);
        gear.warningDot = true;
        on.setToggleState(true, juce::dontSendNotification);
        // Builds one 200-letter word without a break: the alphabet seven times (182 letters), then
        // a to r. Joined to the sentence below, it makes the label cope with a word far wider than
        // its 320 pixels.
        juce::String token;
        for (int i = 0; i < 200; ++i)
            token << juce::String::charToString(static_cast<juce::juce_wchar>('a' + i % 26));
        sheetdetail::styleText(wrapped, TextRole::Body, Pal::Cream);
        // A minimum scale of 1 stops the JUCE label from squeezing glyphs sideways to make text
        // fit, so the text keeps its true width and has to wrap.
        wrapped.setMinimumHorizontalScale(1.0f);
        wrapped.setJustificationType(juce::Justification::topLeft);
        wrapped.setText(tr("No Wi-Fi address found. Connect this computer to Wi-Fi or Ethernet, then try again.") + " "
                            + token,
                        juce::dontSendNotification);
        const auto area = sampleArea();
        statusArea.setArea(area);
        // The width 340 matches the one resized gives the list. The notices go in before setSize
        // at the end, because resized reads the list's height and caps it.
        notices.setNotices(area.notices, 340);
        longNotice.setButtonText(tr("The app can't find this stream by itself. Show the QR code instead."));
        shortNotice.setButtonText(tr("Update available: {version}").replace("{version}", "2.4.1"));
        // A name from outside the translations: Hebrew, Arabic, emoji and a decomposed accent.
        outsideNotice.setButtonText(juce::String::fromUTF8("\xf0\x9f\x8e\xa7 \xd7\x9e\xd7\x99\xd7\xa7\xd7\xa1 "
                                                           "\xd8\xa7\xd9\x84\xd9\x85\xd8\xb2\xd9\x8a\xd8\xac Cafe\xcc\x81"));
        // These children are added before the overlay. JUCE draws later children on top, so the
        // overlay, which covers the whole window, lies above them.
        for (auto* c : std::initializer_list<juce::Component*> { &segmented, &drop, &gear, &help, &close, &on, &off,
                                                                  &link, &wrapped, &statusArea, &notices,
                                                                  &longNotice, &noticeDismiss, &shortNotice, &outsideNotice })
            addAndMakeVisible(c);

        // The card is styled and filled while this pointer still owns it. The overlay takes it
        // over below, and card is empty from then on.
        auto card = std::make_unique<SpaceWrapLabel>();
        sheetdetail::styleText(*card, TextRole::Label, Pal::Smoke);
        card->setMinimumHorizontalScale(1.0f);
        card->setJustificationType(juce::Justification::topLeft);
        card->setText(uifmt::formatDate(1772668800, juce::String()) + " " + tr("Sonvale Connect needs an update. Run "
                                                                               "the Sonvale installer again. Wi-Fi "
                                                                               "works without it, but Windows "
                                                                               "Firewall may block phones."),
                      juce::dontSendNotification);
        overlay = std::make_unique<SheetOverlay>(std::move(card), 300, 110);
        addAndMakeVisible(*overlay);
        // The texts are read back from the components where possible, so the check follows what
        // was set. The upper-case form of the heading is listed separately because its letters are
        // different characters, which a face could lack even when it has the lower-case ones.
        for (const auto& t : { segmented.getItems().joinIntoString(" "), drop.getItems().joinIntoString(" "),
                               tr("Download update"), wrapped.getText(), tr("Notices"), tr("Dismiss"),
                               uifmt::upperCase(tr("Notices"), {}), uifmt::formatDate(1772668800, {}), area.title,
                               area.detail, area.actionLabel(), longNotice.getButtonText(),
                               shortNotice.getButtonText(), outsideNotice.getButtonText() })
            texts.add(t);
        for (const auto& n : area.notices)
            texts.add(n.text + " " + n.actionLabel + " " + n.shortText);
        // Has to stay last: setSize calls resized at once, and resized dereferences overlay and
        // reads the notices' height.
        setSize(720, 640);
    }

    void resized() override
    {
        segmented.setBounds(20, 64, 320, 34);
        drop.setBounds(20, 110, 320, 32);
        gear.setBounds(360, 64, 32, 32);
        help.setBounds(400, 64, 32, 32);
        close.setBounds(440, 64, 32, 32);
        on.setBounds(480, 64, 40, 32);
        off.setBounds(520, 64, 40, 32);
        link.setBounds(360, 110, 200, 32);
        wrapped.setBounds(20, 160, 320, 250);
        notices.setTopLeftPosition(360, 160);
        // A list up to 300 pixels high keeps its height and a taller one is cut. With 380 it would
        // end at y 460, still above the status area at 556.
        notices.setSize(340, std::min(notices.getHeight(), 300));
        overlay->setBounds(getLocalBounds());
        // The overlay fills the window from its origin, so this box is in window coordinates too.
        // It spans y 420 to 530, between the wrapped label, which ends at 410, and the status area
        // at 556.
        overlay->setAnchoredBox({ 20, 420, 320, 110 });
        statusArea.setBounds(20, 556, 680, 32);
        longNotice.setBounds(20, 604, 170, 20);
        // The 28 pixel button starts 4 pixels above the 20 pixel notice line, so both are centred
        // on y 614. Its left edge is 2 pixels past the notice's right edge at 190.
        noticeDismiss.setBounds(192, 600, 28, 28);
        shortNotice.setBounds(250, 604, 170, 20);
        outsideNotice.setBounds(440, 604, 260, 20);
    }

    // The long notice held part-way through its scroll, so the shot shows
    // the text moved left and faded at the right edge.
    void holdNoticeMidScroll()
    {
        // Steps the notice by hand instead of waiting for its timer: kHoldTicks steps for the
        // hold, then 40 more. The position therefore doesn't depend on how fast the machine runs.
        longNotice.restart();
        for (int i = 0; i < NoticeLine::kHoldTicks + 40; ++i)
            longNotice.step();
        // The grab comes 800 ms after this call. With the timer still running, the text would move
        // on in the meantime and the shot would vary.
        longNotice.stopTimer();
    }

    void paint(juce::Graphics& g) override
    {
        // shoot marks the window opaque, which promises JUCE that paint covers every pixel, so the
        // fill comes first.
        g.fillAll(Pal::Void);
        g.setColour(Pal::Cream);
        g.setFont(font(TextRole::Wordmark));
        g.drawText("Sonvale", 20, 12, 300, 40, juce::Justification::centredLeft, false);
        // Reads the area back from statusArea, so this header line and the status area show the
        // same title and detail.
        sep::draw(g, area().title + area().detail, { 360, 12, 340, 40 }, font(TextRole::Label), Pal::Smoke,
                  juce::Justification::centredLeft, false, Pal::Pipe);
    }

    // Characters of the shown texts that no face draws.
    juce::String missingGlyphs() const
    {
        juce::String missing;
        for (const auto& text : texts) {
            const auto drawn = shapedLine(text); // the characters drawn
            // The pointer refers to storage inside drawn, so the string has to be a named variable
            // that outlives the loop. Each step takes a whole Unicode character, not a byte.
            for (auto p = drawn.getCharPointer(); !p.isEmpty();) {
                const auto c = p.getAndAdvance();
                if (juce::CharacterFunctions::isWhitespace(c))
                    continue;
                // The list doesn't record which face draws which text, so each character must
                // exist in all three.
                for (const auto& f : { font(TextRole::Label), font(TextRole::Label, Bold), font(TextRole::Caption) })
                    if (!detail::hasGlyph(f, c)) {
                        // A missing é is reported as e9. The break stops one character from being
                        // reported once for each face that lacks it, but a character that occurs
                        // again in the texts is reported again.
                        missing << juce::String::toHexString(static_cast<int>(c)) << " ";
                        break;
                    }
            }
        }
        // The pill is checked apart from the list because it is set in the mono face. Each missing
        // character adds the word pill instead of its code, and white space is not skipped here.
        const auto pill = statusArea.pillText();
        for (auto p = pill.getCharPointer(); !p.isEmpty();)
            if (!detail::hasGlyph(monoFont(TextRole::MonoSmall, SemiBold), p.getAndAdvance()))
                missing << "pill ";
        return missing;
    }

private:
    const status::Area& area() const { return statusArea.getArea(); }

    Segmented segmented;
    DropField drop;
    IconButton gear, help;
    CloseButton close;
    Switch on, off;
    TextLink link;
    SpaceWrapLabel wrapped;
    StatusArea statusArea;
    NoticesList notices;
    NoticeLine longNotice, shortNotice, outsideNotice;
    CloseButton noticeDismiss;
    std::unique_ptr<SheetOverlay> overlay;
    juce::StringArray texts;
};

// Sample facts for the sheet: a live macOS Wi-Fi stream and a live Remote one.
checkconn::Inputs liveWifi()
{
    // The healthy baseline: each check answers Yes and incoming connections are allowed.
    // sheetSamples copies it and changes just the facts a scene needs, so a new value here reaches
    // every scene derived from it.
    checkconn::Inputs in;
    in.os = checkconn::Os::MacOs;
    in.state = checkconn::StreamState::Streaming;
    in.streaming = true;
    in.dawName = "REAPER";
    in.wifiAddress = "192.168.1.20";
    in.port = 52100;
    in.portAnswersLocally = checkconn::Tri::Yes;
    in.selfConnectWifi = checkconn::Tri::Yes;
    in.advertised = checkconn::Tri::Yes;
    in.incoming = checkconn::Incoming::Allowed;
    in.firewallOn = true;
    in.macosMajor = 13;
    in.lanAddresses = { "192.168.1.20 (Wi-Fi)" };
    in.qrAdapter = "Wi-Fi";
    return in;
}

// The healthy Remote baseline. sheetSamples uses it unchanged for the report scene and breaks
// copies of it for the two relay scenes. Facts not set here keep their defaults.
checkconn::Inputs liveRemote()
{
    checkconn::Inputs in;
    in.os = checkconn::Os::MacOs;
    in.mode = checkconn::CheckMode::Remote;
    in.state = checkconn::StreamState::Streaming;
    in.streaming = true;
    in.dawName = "REAPER";
    in.listeners = 3;
    // A reference, so the lines below write into the object that is returned.
    auto& r = in.relay;
    r.socketOpen = true;
    r.relayUrl = "wss://relay.sonvale.net/ws";
    r.shareCode = "482913";
    r.lookup = checkconn::ShareCodeLookup::ThisSession;
    r.codeConfirmed = checkconn::Tri::Yes;
    // The counters fit together: 4800000 bytes in 12000 frames is 400 bytes a frame. Change them
    // as a pair to keep the report plausible.
    r.framesSent = 12000;
    r.bytesSent = 4800000;
    r.lastFrameAgoMs = 20;
    r.handshakeMs = 85;
    r.relayTcp = checkconn::Tri::Yes;
    r.msSinceRelaySession = 60000;
    return in;
}

// One scene. The name becomes the end of the file name, so it must be unique, or a later shot
// replaces an earlier one. The flags come last with defaults, so most scenes list just a name and
// facts.
struct SheetSample {
    const char* name;
    checkconn::Inputs facts;
    bool copyCommand = false; // the firewall button copies a command (no settings tool installed)
    bool copying = false;     // Copy report still gathering
};

// Builds the scenes by copying and changing. A copy takes over whatever its source holds at that
// moment, so the order of the statements matters and a change to one scene also reaches those
// copied from it later.
std::vector<SheetSample> sheetSamples()
{
    auto rule = liveWifi();
    rule.os = checkconn::Os::Windows;
    rule.windowsCause = checkconn::FirewallCause::BlockRule;
    rule.networkProfile = "Private";
    rule.blockRuleName = "REAPER (Block incoming)";
    rule.incoming = checkconn::Incoming::Blocked;
    // Starts from a working session, so the listeners and the open socket have to be taken back. A
    // public connection that works beside a relay connection that fails puts the trouble at the
    // relay and not at the whole network.
    auto relay = liveRemote();
    relay.listeners = 0;
    relay.relay.socketOpen = false;
    relay.relay.relayTcp = checkconn::Tri::No;
    relay.relay.publicTcp = checkconn::Tri::Yes;
    auto app = liveWifi();
    app.appBlocked = true;
    app.incoming = checkconn::Incoming::Blocked;
    auto ready = liveWifi();
    ready.hostAppPath = "/Applications/REAPER.app/Contents/MacOS/REAPER";
    ready.securityProductFound = true;
    ready.securityProduct = "Norton 360";
    ready.incoming = checkconn::Incoming::Undetermined; // the firewall could not be read
    // Linux: the firewall drops the port and avahi-daemon is not running;
    // the ready guidance without avahi; Remote through an overridden relay.
    auto linuxBlocked = liveWifi();
    // Os::Other stands for Linux in these scenes.
    linuxBlocked.os = checkconn::Os::Other;
    linuxBlocked.dawName = "Ardour";
    linuxBlocked.incoming = checkconn::Incoming::Blocked;
    linuxBlocked.advertised = checkconn::Tri::No;
    linuxBlocked.mdnsDaemonDown = true;
    // Still carries Ardour, the missing advertisement and the stopped daemon from linuxBlocked;
    // just the firewall reading changes.
    auto linuxReady = linuxBlocked;
    linuxReady.incoming = checkconn::Incoming::Undetermined; // the firewall could not be read
    linuxReady.firewallUnread = true;
    // Linux, read as root: IPv4 phones get in while IPv6 connections and
    // queries are dropped; then mDNS queries dropped over every family.
    auto linuxIpv6 = liveWifi();
    linuxIpv6.os = checkconn::Os::Other;
    linuxIpv6.dawName = "Ardour";
    // The overall verdict and the one for each address family are separate facts, and nothing here
    // derives one from the other. They are set together so that a scene doesn't contradict itself.
    linuxIpv6.incoming = linuxIpv6.incomingIpv4 = checkconn::Incoming::Allowed;
    linuxIpv6.incomingIpv6 = checkconn::Incoming::Blocked;
    linuxIpv6.mdnsIncoming = linuxIpv6.mdnsIpv4 = checkconn::Incoming::Allowed;
    linuxIpv6.mdnsIpv6 = checkconn::Incoming::Blocked;
    // The copy brings along blocked IPv6 connections, so these are allowed again first. That
    // leaves the mDNS queries as the one thing blocked.
    auto linuxMdns = linuxIpv6;
    linuxMdns.incomingIpv6 = checkconn::Incoming::Allowed;
    linuxMdns.mdnsIncoming = linuxMdns.mdnsIpv4 = linuxMdns.mdnsIpv6 = checkconn::Incoming::Blocked;
    // Linux: IPv4 phones dropped while IPv6 ones get in (ufw's command);
    // then the rules read, one of them not judged.
    auto linuxIpv4 = linuxIpv6;
    // The mirror image of linuxIpv6: the overall verdict follows IPv4 to Blocked, while both IPv6
    // facts, blocked in the source, are set back to Allowed.
    linuxIpv4.incoming = linuxIpv4.incomingIpv4 = checkconn::Incoming::Blocked;
    linuxIpv4.incomingIpv6 = checkconn::Incoming::Allowed;
    linuxIpv4.mdnsIpv6 = checkconn::Incoming::Allowed;
    linuxIpv4.ufwIsTheFix = true;
    auto linuxUntold = linuxIpv6;
    linuxUntold.incoming = linuxUntold.incomingIpv4 = linuxUntold.incomingIpv6 = checkconn::Incoming::Undetermined;
    linuxUntold.mdnsIncoming = linuxUntold.mdnsIpv4 = linuxUntold.mdnsIpv6 = checkconn::Incoming::Undetermined;
    linuxUntold.firewallRulesRead = true;
    // Linux, rules not readable: the server listens but its own dial to the
    // port is refused here, most likely by a firewall.
    auto linuxRefused = linuxReady;
    // linuxReady came from linuxBlocked, so the missing advertisement and the stopped daemon are
    // undone here. Otherwise they would stand beside the refused connection as further troubles.
    linuxRefused.advertised = checkconn::Tri::Yes;
    linuxRefused.mdnsDaemonDown = false;
    linuxRefused.portAnswersLocally = checkconn::Tri::No;
    linuxRefused.selfConnectWifi = checkconn::Tri::No;
    linuxRefused.portListening = checkconn::Tri::Yes;
    auto linuxRelay = relay;
    linuxRelay.os = checkconn::Os::Other;
    linuxRelay.dawName = "Ardour";
    linuxRelay.relay.relayUrl = "wss://relay.example.org:8443/ws";
    // The shots are taken in this order. The two flags after linux-firewall are copyCommand and
    // copying; the other scenes leave both false.
    return { { "firewall-rule", rule }, { "relay", relay }, { "app-blocked", app }, { "ready", ready },
             { "report", liveRemote() }, { "linux-firewall", linuxBlocked, true, true },
             { "linux-ready", linuxReady }, { "linux-relay", linuxRelay }, { "linux-ipv6", linuxIpv6 },
             { "linux-mdns", linuxMdns }, { "linux-ipv4", linuxIpv4 }, { "linux-untold", linuxUntold },
             { "linux-refused", linuxRefused } };
}

// The sheet in the kit's sheet box, over the dimmed window, as the popup shows it.
class SheetStage : public juce::Component {
public:
    // Puts one sheet in the overlay and reuses it for each scene: show refills it, then
    // missingGlyphs reads what it holds.
    SheetStage()
    {
        auto content = std::make_unique<CheckConnectionSheet>();
        // Taken before the move, because content is empty afterwards. The overlay owns the sheet,
        // so this pointer is valid as long as the overlay keeps it.
        sheet = content.get();
        overlay = std::make_unique<SheetOverlay>(std::move(content), CheckConnectionSheet::kWidth,
                                                 CheckConnectionSheet::kHeight);
        overlay->setShowsCloseButton(true);
        addAndMakeVisible(*overlay);
        // Comes after the overlay exists, since setSize calls resized, which uses it. The extra 60
        // pixels each way leave the dimmed window visible around the sheet.
        setSize(CheckConnectionSheet::kWidth + 60, CheckConnectionSheet::kHeight + 60);
    }

    // The same sheet serves one scene after another, so each state is set every time, even to its
    // plain value. After linux-firewall disables the copy button, the next scene has to enable it
    // again.
    void show(const SheetSample& sample)
    {
        const auto& in = sample.facts;
        // This local tr hides the file's tr function, which is why the button texts below call
        // juce::translate directly.
        const auto tr = checkconn::uiTranslator();
        // A blocker wins. When the rules find none, the ready guidance takes its place; it has the
        // same type, so setBlocker can show either.
        auto b = checkconn::blocker(in, tr);
        if (b.kind == checkconn::BlockerKind::None)
            b = checkconn::readyGuidance(in, tr);
        // The popup's texts for its button states.
        sheet->openFirewallButton.setButtonText(sample.copyCommand ? juce::translate("Copy command")
                                                                   : juce::translate("Open firewall settings"));
        sheet->copyReportButton.setButtonText(sample.copying ? juce::translate("Copying...")
                                                             : juce::translate("Copy report"));
        sheet->copyReportButton.setEnabled(!sample.copying);
        sheet->setReport(checkconn::build(in, tr));
        sheet->setBlocker(b);
        sheet->setRunning(false);
    }

    void resized() override { overlay->setBounds(getLocalBounds()); }
    void paint(juce::Graphics& g) override { g.fillAll(Pal::Void); }

    // Characters of the sheet's shown texts that no face draws.
    juce::String missingGlyphs() const
    {
        juce::String missing;
        // Tests a text against the one font passed with it, where the gallery tries three. Holding
        // the text by reference keeps a temporary alive while the pointer walks through it.
        const auto check = [&missing](const juce::String& text, const juce::Font& f) {
            for (auto p = text.getCharPointer(); !p.isEmpty();) {
                const auto c = p.getAndAdvance();
                if (!juce::CharacterFunctions::isWhitespace(c) && !detail::hasGlyph(f, c))
                    missing << juce::String::toHexString(static_cast<int>(c)) << " ";
            }
        };
        // Visits the sheet's direct children, as they stand after the latest show. Hidden ones are
        // skipped because their text isn't in the shot.
        for (auto* child : sheet->getChildren()) {
            if (!child->isVisible())
                continue;
            // A label knows its own font, but a JUCE text button gets its font from the look and
            // feel. The button font is therefore named here and has to match the one used for
            // drawing.
            if (auto* label = dynamic_cast<juce::Label*>(child))
                check(label->getText(), label->getFont());
            else if (auto* button = dynamic_cast<juce::TextButton*>(child))
                check(button->getButtonText(), font(TextRole::Body, SemiBold));
        }
        return missing;
    }

private:
    CheckConnectionSheet* sheet = nullptr;
    std::unique_ptr<SheetOverlay> overlay;
};

// Takes one shot after another of a window: each shot's prepare runs, the
// window repaints, then it is grabbed and its glyphs checked.
class Shooter : private juce::Timer {
public:
    struct Shot {
        std::function<void()> prepare;
        juce::File file;
    };

    // Prepares the first shot at once; the timer fires later, when shoot runs the dispatch loop.
    // The list needs at least one shot, because the callback reads shots[next] straight away. The
    // window is held by reference and must outlive this object.
    Shooter(juce::Component& w, std::vector<Shot> s, std::function<juce::String()> missing)
        : window(w), shots(std::move(s)), missingGlyphs(std::move(missing))
    {
        if (!shots.empty() && shots.front().prepare)
            shots.front().prepare();
        // The first wait is longer than the 300 ms between later shots, since the window has just
        // been put on the desktop and needs time to appear and paint.
        startTimer(800);
    }
    // Turns to 1 at the first failure and stays there. shoot reads it after the loop ends.
    int status = 0;

private:
    void timerCallback() override
    {
        // A JUCE timer repeats until stopped. Stopping it gives one callback for each shot, and
        // the next wait starts after the next prepare.
        stopTimer();
        const auto& shot = shots[next];
        const auto image = vst3host::grabWindow(window);
        bool written = false;
        if (image.isValid()) {
            // JUCE's FileOutputStream appends to an existing file, so without this a second run
            // would add its PNG after the old one.
            shot.file.deleteFile();
            juce::FileOutputStream stream(shot.file);
            juce::PNGImageFormat png;
            if (stream.openedOk() && png.writeImageToStream(image, stream)) {
                std::printf("screenshot: %s %dx%d\n", shot.file.getFullPathName().toRawUTF8(), image.getWidth(),
                            image.getHeight());
                written = true;
            }
        } else {
            std::fprintf(stderr, "screenshot: nothing to grab\n");
        }
        // A failed grab, open or write marks the run as failed but doesn't end it, so the
        // remaining shots are still taken.
        if (!written)
            status = 1;
        // Has to run before the next prepare, while the window still holds the texts of this shot.
        const auto missing = missingGlyphs();
        if (missing.isNotEmpty()) {
            std::printf("glyphs missing in %s: %s\n", shot.file.getFileName().toRawUTF8(), missing.toRawUTF8());
            status = 1;
        }
        // With two shots, the first callback raises next to 1, prepares the second and waits 300
        // ms for the repaint. The second raises it to 2 and falls through to the end.
        if (++next < shots.size()) {
            if (shots[next].prepare)
                shots[next].prepare();
            startTimer(300);
            return;
        }
        // Depends on the whole status, so a shot that wasn't written also holds this line back,
        // even when no glyph is missing.
        if (status == 0)
            std::printf("glyphs: all drawn\n");
        std::fflush(stdout);
        // Makes runDispatchLoop return in shoot, which then takes the window down.
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    juce::Component& window;
    std::vector<Shot> shots;
    std::function<juce::String()> missingGlyphs;
    size_t next = 0;
};

// Shows `window` on the desktop until every shot is taken; 0 when all went well.
int shoot(juce::Component& window, std::vector<Shooter::Shot> shots, std::function<juce::String()> missing)
{
    window.setOpaque(true);
    window.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    window.setVisible(true);
    // Created once the window is visible, as its constructor starts the countdown to the first
    // grab. It stays alive through the loop, so its status can still be read.
    Shooter shooter(window, std::move(shots), std::move(missing));
    juce::MessageManager::getInstance()->runDispatchLoop();
    window.removeFromDesktop();
    return shooter.status;
}

} // namespace

int main(int argc, char** argv)
{
    juce::String lang, out, sheets;
    // Reads the arguments in pairs. A last flag without a value is ignored, an unknown flag is
    // skipped with its value, and a repeated flag keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const juce::String a(argv[i]);
        if (a == "--lang")
            lang = argv[i + 1];
        else if (a == "--out")
            out = argv[i + 1];
        else if (a == "--sheets")
            sheets = argv[i + 1];
    }
    // True when both are missing or both are given, so exactly one form is accepted. An empty
    // value counts as missing.
    if (out.isEmpty() == sheets.isEmpty()) {
        std::fprintf(stderr, "usage: sonvale-uigallery --lang TAG (--out FILE.png | --sheets PREFIX)\n");
        return 2;
    }
    // Runs before JUCE starts, so a missing display ends in a message and exit code 2.
    if (!vst3host::defineWindowManagerAtoms()) {
        std::fprintf(stderr, "sonvale-uigallery needs a display\n");
        return 2;
    }
    // Keeps JUCE's message system running until main returns; the components, timer and dispatch
    // loop below depend on it.
    juce::ScopedJuceInitialiser_GUI gui;
    uilanguage::applyTag(lang == "en" ? juce::String() : lang);
    // A relative path is resolved against the working directory, while an absolute one passes
    // through getChildFile unchanged.
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    int status = 1;
    {
        // Declared before the components, so it is destroyed after them and the look and feel
        // outlives everything drawn with it.
        DefaultLookAndFeelScope scope;
        if (out.isNotEmpty()) {
            Gallery gallery;
            status = shoot(gallery, { { [&gallery] { gallery.holdNoticeMidScroll(); }, cwd.getChildFile(out) } },
                           [&gallery] { return gallery.missingGlyphs(); });
        } else {
            SheetStage stage;
            std::vector<Shooter::Shot> shots;
            // The lambda copies the sample because the temporary list is gone after this loop,
            // while show runs later, inside shoot. With the prefix out/de, the relay scene goes to
            // out/de-relay.png.
            for (const auto& sample : sheetSamples())
                shots.push_back({ [&stage, sample] { stage.show(sample); },
                                  cwd.getChildFile(sheets + "-" + sample.name + ".png") });
            status = shoot(stage, std::move(shots), [&stage] { return stage.missingGlyphs(); });
        }
    }
    // Resets the language after the components are gone and while JUCE is still running.
    uilanguage::applyTag({});
    return status;
}
