/*
 * Runs the main panel of the plug-in window by polling the processor and its stream controller 30
 * times a second and bringing labels, buttons, layout and meters in line with what it reads.
 * Status text goes one way: statusReadings() takes a snapshot, the rules turn it into facts,
 * statusFacts() words them and the status area shows the result. Start and Stop go through
 * startButtonClicked(), and showPressResult() shows their effect without waiting for a tick. Slow
 * connection probes run on worker threads that share only an AutoProbe record with the view, which
 * the timer collects. resized() serves as the general relayout step, so code that changes the
 * state, mode, share code or banner calls it even when the size stays the same.
 */
#include "plugin/editor/SonvaleView.h"

#include "plugin/PluginProcessor.h"
#include "platform/UrlOpener.h"
#include "plugin/discovery/DaemonSocket.h"
#include "plugin/product/ProductSettings.h"
#include "plugin/uitext/AnnouncementNotices.h"
#include "plugin/uitext/RefusedWords.h"
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/CheckTranslation.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/MdnsCheck.h"
#include "platform/DnsSd.h"
#include "plugin/checkconn/NetworkDiagnostics.h"
#include "plugin/checkconn/StartBlocker.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/VersionCheck.h"
#include "plugin/stream/LocalConnect.h"
#include "plugin/stream/StreamController.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/editor/CheckConnectionPopup.h"
#include "plugin/uikit/Palette.h"
#include "plugin/uikit/QRCodeGenerator.h"
#include "plugin/editor/Share.h"
#include "plugin/prefs/SettingsFile.h"
#include "plugin/uitext/TextFormat.h"
#include "plugin/uirules/DiscoveryProblem.h"
#include "plugin/uirules/ShareLink.h"
#include "plugin/uirules/StatusReadings.h"
#include "platform/UserFolder.h"

#include <cmath>

namespace {

// The view is kMainWidth plus meterWidth wide, so 520 + 120 = 640 by 400 for up to four channels.
// resized() works out its positions from the real size, not from these constants.
constexpr int kHeight = 400;
constexpr int kMainWidth = 520;

// A check's verdict as the status line's banner: the Remote kinds are errors.
sonvale::status::Banner bannerFor(const sonvale::checkconn::Blocker& b)
{
    const bool remote = b.scope == sonvale::checkconn::BlockerScope::Remote;
    return { true, remote ? sonvale::status::Error : sonvale::status::Warning, sonvale::uifmt::fromUtf8(b.title),
             sonvale::uifmt::fromUtf8(b.cause), juce::translate("Check connection") };
}

// The border is set to nothing so that the caption's text starts exactly at the label's x and
// lines up with the field below it, which is laid out at the same x.
void styleCaption(juce::Label& l, const juce::String& text)
{
    l.setText(text, juce::dontSendNotification);
    l.setFont(sonvale::ui::font(sonvale::ui::TextRole::Caption));
    l.setColour(juce::Label::textColourId, Pal::Ash);
    l.setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    l.setJustificationType(juce::Justification::centredLeft);
    l.setBorderSize({});
}

// The id lets a button be found without its translated text. The button also gives up keyboard
// focus, so a key meant for the host does not press it again after a click.
void styleShareButton(juce::TextButton& b, const juce::String& text, const char* id)
{
    b.setButtonText(text);
    b.setComponentID(id);
    b.setColour(juce::TextButton::buttonColourId, Pal::Elevated);
    b.setColour(juce::TextButton::textColourOffId, Pal::Cream);
    sonvale::ui::sheetdetail::noFocus(b);
}

// JUCE asks the traverser for a default component when a container is given the focus. With a null
// answer no child is picked, so opening or clicking the window does not put a caret in the name
// field.
class NoDefaultFocus final : public juce::KeyboardFocusTraverser {
public:
    juce::Component* getDefaultComponent(juce::Component*) override { return nullptr; }
};

} // namespace

std::unique_ptr<juce::ComponentTraverser> sonvale::ui::noDefaultFocusTraverser()
{
    return std::make_unique<NoDefaultFocus>();
}

// Idle and error are the states that count as not active. The answer decides whether a press means
// Stop or Start, whether name, codec and mode are locked, and whether an open stop question still
// makes sense, so a new state needs a decision here.
bool SonvaleView::isActive(int state)
{
    return state == SonvaleProcessor::starting || state == SonvaleProcessor::reconnecting
        || state == SonvaleProcessor::streaming;
}

std::unique_ptr<juce::ComponentTraverser> SonvaleView::createKeyboardFocusTraverser()
{
    return sonvale::ui::noDefaultFocusTraverser();
}

SonvaleView::SonvaleView(SonvaleProcessor& p)
    : modeSwitch(juce::StringArray { juce::translate("Wi-Fi"), juce::translate("Remote") }), processor(p)
{
    // Sets meterWidth before the size is worked out from it. The count is at least 1, so a bus
    // layout without inputs still gets a meter.
    applyChannelCount(std::max(1, processor.getTotalNumInputChannels()));
    setSize(kMainWidth + meterWidth, kHeight);

    settingsButton.setComponentID("settings");
    helpButton.setComponentID("help");
    addAndMakeVisible(settingsButton);
    addAndMakeVisible(helpButton);

    styleCaption(nameLabel, juce::translate("STREAM NAME"));
    styleCaption(codecLabel, juce::translate("CODEC"));
    addAndMakeVisible(nameLabel);
    addAndMakeVisible(codecLabel);

    nameField.setComponentID("name");
    nameField.setFont(sonvale::ui::font(sonvale::ui::TextRole::Headline));
    nameField.setJustification(juce::Justification::centredLeft);
    nameField.setBorder({ 0, 0, 0, 10 });
    nameField.setIndents(14, 0);
    juce::String allowed;
    // Builds the set of printable ASCII characters without the colon: codes 32 to 126 are 95
    // characters, so 94 remain. Other characters cannot be typed or pasted into the name.
    for (int c = 32; c <= 126; ++c)
        if (c != ':')
            allowed << juce::String::charToString(static_cast<juce::juce_wchar>(c));
    nameField.setInputRestrictions(SonvaleProcessor::kMaxStreamNameLength, allowed);
    nameField.setHint(defaultStreamName(), Pal::Ash);
    {
        // The lock is held for this one read. The rest of the constructor calls code that takes
        // stateLock itself, such as defaultStreamName().
        std::lock_guard lock(processor.stateLock);
        nameField.setText(processor.streamName, juce::dontSendNotification);
    }
    nameField.onTextChange = [this] {
        std::lock_guard lock(processor.stateLock);
        processor.streamName = nameField.getText();
    };
    // Editing starts only with a press on the field (NameField) and ends
    // with Return, Escape or a click elsewhere: the focus goes back to the
    // host, whose keys (space = play) must not land in the name.
    nameField.onReturnKey = [this] { nameField.giveAwayKeyboardFocus(); };
    nameField.onEscapeKey = [this] { nameField.giveAwayKeyboardFocus(); };
    // The second argument asks for the events of nested children too, so one listener notices
    // presses anywhere in the view. The destructor has to remove it again.
    addMouseListener(&nameFieldRelease, true);
    addAndMakeVisible(nameField);

    codecBox.setComponentID("codec");
    // Chosen with the mouse only: held by the box, the host's arrow keys
    // would change the codec and its Return open the list.
    codecBox.setWantsKeyboardFocus(false);
    codecBox.setMouseClickGrabsKeyboardFocus(false);
    // A pick by the user replaces a codec that was forced for Remote, so the flag behind that
    // status note is cleared. rebuildCodecItems() selects without a notification and therefore
    // does not count as a pick.
    codecBox.onChange = [this] { processor.remoteCodecForced.store(false); };
    rebuildCodecItems();
    // If the parameter is missing or of another type, the box stays without an attachment; later
    // uses of codecAttachment check for null.
    if (auto* codec = dynamic_cast<juce::RangedAudioParameter*>(processor.parameters.getParameter("codec")))
        codecAttachment = std::make_unique<sonvale::ui::CodecAttachment>(*codec, codecBox);
    addAndMakeVisible(codecBox);

    startButton.setComponentID("start");
    startButton.setButtonText(juce::translate("Start streaming"));
    // Held by the button, the host's Return would stop the stream a click
    // started, or start one again after Stop.
    sonvale::ui::sheetdetail::noFocus(startButton);
    startButton.onClick = [this] { startButtonClicked(); };
    addAndMakeVisible(startButton);

    const int state = processor.connectionState.load();
    auto* controller = processor.getController();
    const bool running = controller != nullptr && controller->isRunning();
    // While a session runs, its own mode wins over the stored one, so a window opened on a Remote
    // stream shows the Remote layout even if processor.remoteMode says otherwise.
    remoteMode = running ? controller->isRemoteSession() : processor.remoteMode.load();
    // A window opened on a running stream never pops the update sheet by itself.
    updateSheetShown = isActive(state);
    // The list was first filled before remoteMode was known. It depends on the mode, so it is
    // filled again here, and the attachment is then refreshed to match the new items.
    rebuildCodecItems();
    if (codecAttachment != nullptr)
        codecAttachment->refresh();
    // Without this a window reopened on a live Remote stream would start in the normal layout,
    // because resized() shows the code and QR image only when this label has text.
    if (remoteMode && controller != nullptr)
        shareCodeLabel.setText(sonvale::uifmt::fromUtf8(controller->activePairingCode()), juce::dontSendNotification);

    shareCodeLabel.setComponentID("shareCode");
    shareCodeLabel.setFont(sonvale::ui::font(sonvale::ui::TextRole::ShareCode));
    shareCodeLabel.setColour(juce::Label::textColourId, Pal::Cream);
    shareCodeLabel.setJustificationType(juce::Justification::centred);
    shareCodeLabel.setBorderSize({});
    addChildComponent(shareCodeLabel);
    qrImage.setImagePlacement(juce::RectanglePlacement::centred);
    addChildComponent(qrImage);
    qrHint.setText(juce::translate("Scan with a phone camera, or type the code in the Sonvale app"),
                   juce::dontSendNotification);
    qrHint.setFont(sonvale::ui::font(sonvale::ui::TextRole::Body));
    qrHint.setColour(juce::Label::textColourId, Pal::Smoke);
    qrHint.setJustificationType(juce::Justification::centred);
    // A scale of 1 forbids squeezing the letters, so a long translation wraps within the 40 pixel
    // high box instead of being drawn narrower.
    qrHint.setMinimumHorizontalScale(1.0f);
    addChildComponent(qrHint);
    shareLinkLabel.setComponentID("shareLink");
    shareLinkLabel.setFont(sonvale::ui::monoFont(sonvale::ui::TextRole::Small));
    shareLinkLabel.setColour(juce::Label::textColourId, Pal::Smoke);
    shareLinkLabel.setJustificationType(juce::Justification::centred);
    addChildComponent(shareLinkLabel);
    styleShareButton(copyLinkButton, juce::translate("Copy link"), "copyLink");
    styleShareButton(shareButton, juce::translate("Share"), "share");
    addChildComponent(copyLinkButton);
    addChildComponent(shareButton);
    copyLinkButton.onClick = [this] { copyShareLink(); };
    shareButton.onClick = [this] { shareLink(); };
    helpButton.onClick = [this] { showHelpMenu(); };
    settingsButton.onClick = [this] { showSettingsPopup(); };

    shareCard.setComponentID("shareCard");
    shareCard.onShowQr = [this] { showWifiJoinPopup(); };
    shareCard.onGetApp = [this] { showAppInstallSheet(); };
    addAndMakeVisible(shareCard);

    firewallRow.onFix = [this] { openFirewallFix(); };
    // Closing the row also clears the controller's notice, not just the view's own state. The
    // relayout at the end hides the row and gives its space back to the share card.
    firewallRow.onDismissed = [this] {
        closeFirewallSheetIfOpen();
        fwState = FirewallBannerState::Hidden;
        fwFixedThroughDaw = false;
        if (auto* c = processor.getController())
            c->clearLanUnreachableNotice();
        resized();
    };
    addChildComponent(firewallRow);

    statusArea.setComponentID("status");
    statusArea.onNotice = [this](const sonvale::status::Notice& n) { onStatusAction(n); };
    statusArea.onOverrideAction = [this] { openCheckConnection(); };
    addAndMakeVisible(statusArea);

    modeSwitch.setComponentID("mode");
    modeSwitch.setTitle(juce::translate("Wi-Fi") + " | " + juce::translate("Remote"));
    modeSwitch.setTextType(sonvale::ui::TextRole::Body);
    modeSwitch.setSelected(remoteMode ? 1 : 0);
    // Assigned after the first setSelected(), so showing the initial mode cannot run the switch
    // handler and change the processor's mode.
    modeSwitch.onChange = [this](int cell) { setRemoteModeFromSwitch(cell == 1); };
    addAndMakeVisible(modeSwitch);

    noticeLine.setComponentID("noticeLine");
    noticeDismiss.setComponentID("noticeDismiss");
    noticeDismiss.setTooltip(juce::translate("Dismiss"));
    addChildComponent(noticeLine);
    addChildComponent(noticeDismiss);
    // One line serves announcements, updates and news, so the first filled field decides what a
    // click opens. With none filled a click does nothing.
    noticeLine.onClick = [this] {
        if (titleAnnouncementId.isNotEmpty())
            showAnnouncement(titleAnnouncementId, true);
        else if (updateDownloadAddress.isNotEmpty())
            sonvale::platform::openUrl(updateDownloadAddress.toStdString(), sonvale::product::linkPolicy());
        else if (newsAddress.isNotEmpty())
            sonvale::platform::openUrl(newsAddress.toStdString(), sonvale::product::linkPolicy());
    };
    noticeDismiss.onClick = [this] {
        if (updateVersion.isNotEmpty())
            sonvale::update::dismiss(updateVersion.toStdString());
        else if (titleAnnouncementId.isNotEmpty())
            sonvale::update::dismissAnnouncement(titleAnnouncementId.toStdString());
        else if (newsId.isNotEmpty())
            sonvale::update::dismissNews(newsId.toStdString());
        // The dismissed item is still on screen at this point, so the line is worked out again at
        // once instead of at the next change of the update or announcement data.
        refreshUpdateNotice();
    };
    statusArea.onPill = [this] { showNoticesList(); };
    // Pulses beside the wordmark while a listener talks back.
    talkbackLabel.setComponentID("talkback");
    talkbackLabel.setText(juce::translate("Listener talking"), juce::dontSendNotification);
    talkbackLabel.setFont(sonvale::ui::font(sonvale::ui::TextRole::Body, sonvale::ui::SemiBold));
    talkbackLabel.setColour(juce::Label::textColourId, Pal::Alive);
    talkbackLabel.setJustificationType(juce::Justification::centredLeft);
    talkbackLabel.setBorderSize({});
    talkbackLabel.setInterceptsMouseClicks(false, false);
    addChildComponent(talkbackLabel);

    // Each does nothing when not due; neither waits for the network.
    sonvale::update::checkInBackground();
    sonvale::announce::fetch::checkInBackground();
    refreshAnnouncementItems();
    refreshUpdateNotice();

    applyChannelCount(std::max(1, processor.getTotalNumInputChannels()));
    addAndMakeVisible(meters);
    // The facts go in before resized(), which reads the banner from the status area to choose the
    // compact share card and to record areaHadBanner.
    statusArea.setArea(sonvale::status::build(statusFacts()));
    syncStartButton(processor.connectionState.load());
    resized();
    startTimerHz(30);
}

// The timer and the mouse listener go first, so neither can call into the view while its parts are
// being taken down.
SonvaleView::~SonvaleView()
{
    stopTimer();
    removeMouseListener(&nameFieldRelease);
    // What stood on screen long enough, or was opened, does not come back.
    for (const auto& id : seenTracker.seen())
        sonvale::update::dismissAnnouncement(id);
    sheets.clear();
}

// Presses on components that refuse the focus, such as the codec box or the Start button, would
// otherwise leave the caret in the name field. The field counts as focused when one of its
// children has the focus, and presses inside the field itself are left alone.
void SonvaleView::NameFieldRelease::mouseDown(const juce::MouseEvent& e)
{
    // Runs after the clicked component took the focus, if it wants it.
    if (field.hasKeyboardFocus(true) && e.eventComponent != &field && !field.isParentOf(e.eventComponent))
        field.giveAwayKeyboardFocus();
}

juce::File SonvaleView::firstUseFile()
{
    return juce::File(sonvale::uifmt::fromUtf8(sonvale::platform::userFolder())).getChildFile("Sonvale.xml");
}

// The value starts as false and a missing key reads as false, so a flag that was never stored
// means the step has not happened yet.
bool SonvaleView::firstUseFlag(const char* key)
{
    bool value = false;
    sonvale::settingsfile::withFile(firstUseFile(), [&](sonvale::settingsfile::Settings& f) { value = f.getBoolValue(key, false); });
    return value;
}

void SonvaleView::setFirstUseFlag(const char* key)
{
    sonvale::settingsfile::withFile(firstUseFile(), [&](sonvale::settingsfile::Settings& f) {
        f.setValue(key, true);
        f.saveIfNeeded();
    });
}

// Tests and sets the flag inside one withFile() call, so the read and the write work on the same
// opened settings. The event is sent afterwards, outside the callback, and carries first_open as
// true just for the open that set the flag.
void SonvaleView::recordEditorOpened()
{
    bool firstOpen = false;
    sonvale::settingsfile::withFile(firstUseFile(), [&](sonvale::settingsfile::Settings& f) {
        firstOpen = !f.getBoolValue("firstOpenDone", false);
        if (firstOpen) {
            f.setValue("firstOpenDone", true);
            f.saveIfNeeded();
        }
    });
    auto props = std::make_unique<juce::DynamicObject>();
    props->setProperty("first_open", firstOpen);
    // The var takes over the released object through its reference count, so nothing has to delete
    // it here.
    sonvale::analytics::capture("plugin_opened", juce::var(props.release()));
}

// ---------------------------------------------------------------- sheets

void SonvaleView::showSheet(std::unique_ptr<sonvale::ui::SheetOverlay> next)
{
    // Comes before the null test, so passing null simply closes the current sheet. It also clears
    // stopConfirmOpen, which means that code showing the stop question must set that flag after
    // calling showSheet(), not before.
    closeSheet();
    if (next == nullptr)
        return;
    sheets.show(std::move(next));
}

void SonvaleView::closeSheet()
{
    stopConfirmOpen = false;
    // Sheets close from their own button handlers: the host deletes them
    // after this event, and gives their keyboard focus away.
    sheets.close();
}

// The content must already have its final size, because the overlay takes its width and height
// from it. They are read before the content is moved away. Dismissal goes through a SafePointer,
// so it does nothing once the view is gone.
void SonvaleView::showPopupSheet(std::unique_ptr<juce::Component> content, bool showCloseButton)
{
    const int w = content->getWidth();
    const int h = content->getHeight();
    auto overlay = std::make_unique<sonvale::ui::SheetOverlay>(std::move(content), w, h);
    juce::Component::SafePointer<SonvaleView> self(this);
    overlay->onDismiss = [self] {
        if (self != nullptr)
            self->closeSheet();
    };
    overlay->scaleToFit = true;
    overlay->setShowsCloseButton(showCloseButton);
    if (auto* close = overlay->getCloseButton())
        close->setComponentID("sheetClose");
    showSheet(std::move(overlay));
}

// ---------------------------------------------------------------- layout

void SonvaleView::applyChannelCount(int channels)
{
    // channelCount is later used as an index limit for a 16-entry level array in timerCallback(),
    // so kMaxMeteredChannels must not exceed 16.
    channelCount = std::clamp(channels, 1, SonvaleProcessor::kMaxMeteredChannels);
    meters.setChannelCount(channels);
    const int n = std::min(channels, 12);
    // Up to eight channels get 18 pixel bars with 6 pixel gaps, more get 14 and 4. Six channels
    // need 6 * 18 + 5 * 6 = 138 pixels, twelve need 12 * 14 + 11 * 4 = 212, and beyond twelve the
    // width stops growing.
    const int w = channels < 9 ? 18 * n + 6 * (n - 1) : 14 * n + 4 * (n - 1);
    // The strip is the bars plus 42 pixels, so 180 for six channels and 254 for twelve. Up to four
    // channels share a fixed 120. Nine channels need just 158 pixels of thinner bars and would
    // give a strip narrower than the one for eight, so 228 (186 + 42) is the least from nine up.
    const int next = channels <= 4 ? 120 : (channels >= 9 && w < 186) ? 228 : w + 42;
    if (next == meterWidth)
        return;
    meterWidth = next;
    setSize(kMainWidth + meterWidth, kHeight);
    repaint();
}

// Item ids are the choice index plus 1, since JUCE reserves id 0 for no selection. Remote mode
// offers indices 1 to 6, that is ids 2 to 7, and skipping the others leaves the ids unchanged, so
// an id means the same codec in both modes.
void SonvaleView::rebuildCodecItems()
{
    codecBox.clear(juce::dontSendNotification);
    const auto choices = SonvaleProcessor::codecChoices();
    for (int i = 0; i < choices.size(); ++i)
        if (!remoteMode || (i >= 1 && i <= 6))
            codecBox.addItem(sonvale::uifmt::codecLabel(choices[i]), i + 1);
    if (auto* codec = processor.parameters.getRawParameterValue("codec"))
        codecBox.setSelectedId(juce::roundToInt(codec->load()) + 1, juce::dontSendNotification);
}

void SonvaleView::setRemoteModeFromSwitch(bool remote)
{
    // The switch may already show the cell that was clicked, so a refused change has to put it
    // back. A change is refused while a stream is starting, live or reconnecting.
    if (isActive(processor.connectionState.load()) || remote == remoteMode) {
        modeSwitch.setSelected(remoteMode ? 1 : 0);
        return;
    }
    // Set before the calls below, because rebuildCodecItems() filters the list by it and resized()
    // chooses the layout by it.
    remoteMode = remote;
    processor.switchMode(remote);
    rebuildCodecItems();
    resized();
    repaint();
}

void SonvaleView::layoutStatusArea()
{
    // With a 640 by 400 view this gives x 24, y 356, width 472 and height 32, leaving 12 pixels
    // below. timerCallback() tests for the same height of 32, so change both together.
    statusArea.setBounds(24, getHeight() - 44, getWidth() - meterWidth - 48, 32);
}

// Lays out the whole view and also decides which parts are visible. It is called directly when
// state, code, mode or banner changes, so it must give the same result however often it runs.
void SonvaleView::resized()
{
    const int W = getWidth();
    const int H = getHeight();
    const int M = W - meterWidth;
    const int C = M - 48;
    // The share area starts at y 228 and leaves 56 pixels below it for a gap and the status line,
    // together 284. At height 400 the area A is 116 pixels high; the lower limit on the height
    // keeps A from going negative in a very low view.
    const int Hc = std::max(H, 284);
    const int A = Hc - 284;

    modeSwitch.setBounds(24, 64, C, 30);
    // The code layout needs a live stream, Remote mode and a code. Until a code arrives the name
    // and codec fields stay visible, so the user never sees an empty code panel.
    const bool liveRemote = processor.connectionState.load() == SonvaleProcessor::streaming && remoteMode
        && shareCodeLabel.getText().isNotEmpty();
    for (juce::Component* c : std::initializer_list<juce::Component*> { &nameLabel, &codecLabel, &nameField, &codecBox })
        c->setVisible(!liveRemote);
    nameLabel.setBounds(24, 106, M - 256, 12);
    nameField.setBounds(24, 122, M - 256, 36);
    codecLabel.setBounds(M - 216, 106, 192, 12);
    codecBox.setBounds(M - 216, 122, 192, 36);
    startButton.setBounds(24, 170, C, 46);

    if (liveRemote) {
        const auto code = shareCodeLabel.getText();
        shareCodeLabel.setBounds(24, 106, C, 52);
        const int Q = (M - 64) / 2;
        // The QR image is a square limited by the column width and the area height. At 640 by 400
        // Q is (520 - 64) / 2 = 228 and A is 116, so the side is 116 and the image sits centred in
        // its column at x 80, y 228.
        const int S = std::min(Q, A);
        qrImage.setBounds((Q - S) / 2 + 24, (A - S) / 2 + 228, S, S);
        const int D = std::max(0, (Hc - 390) / 2);
        qrHint.setBounds(Q + 40, D + 228, Q, 40);
        // Shows the link without its scheme to save width. JUCE returns an empty string when the
        // searched text is missing, so the label relies on shareLinkFor() giving a link with
        // exactly this scheme.
        shareLinkLabel.setText(sonvale::uifmt::fromUtf8(sonvale::uirules::shareLinkFor(code.toStdString())).fromFirstOccurrenceOf("https://", false, false),
                               juce::dontSendNotification);
        shareLinkLabel.setBounds(Q + 40, D + 276, Q, 18);
        // Centres the two buttons as one block in the right column: 100 + 8 + 100 = 208 pixels.
        // With Q at 228 the block starts at 268 + 10 = 278 and the second button at 386.
        const int x0 = Q + 40 + (Q - 208) / 2;
        copyLinkButton.setBounds(x0, D + 306, 100, 28);
        shareButton.setBounds(x0 + 108, D + 306, 100, 28);
    }
    for (juce::Component* c : std::initializer_list<juce::Component*> { &shareCodeLabel, &qrImage, &qrHint, &shareLinkLabel,
                                                                        &copyLinkButton, &shareButton })
        c->setVisible(liveRemote);

    const bool rowShown = firewallRowShown();
    firewallRow.setVisible(rowShown);
    fwRowHeight = 0;
    if (rowShown) {
        // The headline wraps in what the row leaves beside its fix button, and its measured height
        // sets the row's height. A one-line headline of up to 18 pixels gives a row of 30, placed
        // at y 322 in a 400 pixel view, 4 pixels above the status line.
        const int headlineWidth = std::max(40, W - meterWidth - sonvale::ui::FirewallAlertRow::fixWidth() - 122);
        const int h = static_cast<int>(std::ceil(sonvale::ui::FirewallAlertRow::headlineLayout(firewallRow.getHeadline(),
                                                                                              headlineWidth).getHeight()));
        fwRowHeight = std::max(18, h) + 12;
        firewallRow.setBounds(24, H - fwRowHeight - 48, C, fwRowHeight);
        // The row lies over the lower part of the share area, so it has to be in front. The
        // argument keeps it from taking the keyboard focus.
        firewallRow.toFront(false);
    }
    // Compact form and kind are set before preferredHeight() is asked for below, so the height
    // belongs to the card as it will be shown.
    shareCard.setCompact(rowShown || statusArea.getArea().banner.present);
    syncShareCard();
    shareCard.setVisible(!liveRemote);
    const bool wifiLive = !remoteMode && processor.connectionState.load() == SonvaleProcessor::streaming;
    shareCard.setBounds(24, 228, C, wifiLive ? std::min(shareCard.preferredHeight(C), A) : A);

    layoutStatusArea();
    meters.setBounds(M, 44, meterWidth, H - 44);
    // Remembers which banner state this layout was made for. The timer and rebuildStatusArea()
    // compare against it and lay out again only on a difference; without the update here they
    // would do so on each call.
    areaHadBanner = statusArea.getArea().banner.present;
    if (auto* shown = sheets.current())
        shown->setBounds(getLocalBounds());
    settingsButton.setBounds(W - 42, 8, 28, 28);
    helpButton.setBounds(W - 74, 8, 28, 28);
    const int helpX = helpButton.getX();
    // News gets 50 pixels more than the other kinds. Both forms end at the same x, 36 pixels left
    // of the help button, so the dismiss button does not move.
    if (newsId.isNotEmpty())
        noticeLine.setBounds(helpX - 256, 12, 220, 20);
    else
        noticeLine.setBounds(helpX - 206, 12, 170, 20);
    noticeDismiss.setBounds(helpX - 34, 8, 28, 28);
    // Ends 8 pixels before the notice line, wherever that starts: with the notice at x 360 the
    // label is 216 wide and ends at 352. It therefore has to be placed after the notice line.
    talkbackLabel.setBounds(136, 12, std::max(0, noticeLine.getX() - 144), 20);
    syncNoticesList();
    repaint();
}

void SonvaleView::paint(juce::Graphics& g)
{
    const int W = getWidth();
    const int H = getHeight();
    const int M = W - meterWidth;
    g.fillAll(Pal::Void);
    g.setColour(Pal::Surface);
    g.fillRect(0, 0, W, 44);
    const auto wordmark = sonvale::ui::font(sonvale::ui::TextRole::Wordmark);
    g.setFont(wordmark);
    const juce::String first = "Son", rest = "vale";
    // The word is drawn in two colours, so the second part starts where the measured first part
    // ends. The width is rounded up, and the first box gets 2 spare pixels so that its last letter
    // is not cut.
    const int firstWidth = static_cast<int>(std::ceil(sonvale::ui::textWidth(wordmark, first)));
    g.setColour(Pal::Cream);
    g.drawText(first, 24, 0, firstWidth + 2, 44, juce::Justification::centredLeft, false);
    g.setColour(Pal::Alive);
    g.drawText(rest, 24 + firstWidth, 0, 200, 44, juce::Justification::centredLeft, false);
    g.setColour(Pal::Soot);
    g.drawVerticalLine(M, 44.0f, static_cast<float>(H));

}

// ---------------------------------------------------------------- Start and Stop

juce::String SonvaleView::defaultStreamName() const
{
    // Takes stateLock itself, so callers must have released it. A track name that is empty or just
    // spaces falls back to the fixed name.
    std::lock_guard lock(processor.stateLock);
    return processor.trackName.trim().isNotEmpty() ? processor.trackName.trim() : juce::String("Final Mix");
}

// The same button starts and stops: any active state means Stop, also while the stream is still
// starting or reconnecting. The state is read once, so the whole press acts on one value even if
// the stream changes meanwhile.
void SonvaleView::startButtonClicked()
{
    const int s = processor.connectionState.load();
    auto* controller = processor.getController();
    if (controller == nullptr)
        return;
    if (isActive(s)) {
        const int listeners = processor.listenerCount.load();
        // Asks first when someone is listening, and leaves the stream running. The sheet then
        // carries the decision.
        if (listeners > 0 && sonvale::stopconfirm::shouldAsk()) {
            showStopConfirm(listeners);
            return;
        }
        controller->stop();
        showPressResult();
        // Uses the state from before stop(), because by now the processor no longer has to report
        // streaming. A stop during starting or reconnecting does not lead to the question.
        if (s == SonvaleProcessor::streaming)
            maybeAskHeardAbout();
        return;
    }
    if (!sonvale::startblock::hasUsableNetwork(sonvale::startblock::localAddresses())) {
        showNoNetworkSheet();
        return;
    }
    auto name = nameField.getText().trim();
    juce::String pin, relay;
    {
        // Copies both values and lets go of the lock before defaultStreamName() below, which takes
        // the same lock.
        std::lock_guard lock(processor.stateLock);
        pin = processor.streamPin;
        relay = processor.relayUrl;
    }
    if (name.isEmpty()) {
        name = defaultStreamName();
        // Filled in without a notification, so onTextChange does not store the default as the
        // user's own name. A view opened later finds processor.streamName still empty and falls
        // back to the hint.
        nameField.setText(name, juce::dontSendNotification);
    }
    // The hint is for the first start on this computer account. The flag is stored at the press,
    // not after success, so a failed first start also uses it up.
    if (!firstUseFlag("firstStreamDone")) {
        firstStreamHint = true;
        firstStreamHintTicks = 0;
        setFirstUseFlag("firstStreamDone");
    }
    startButton.setButtonText(juce::translate("Starting..."));
    // Blocks a second press while the request is on its way. applyStartCallback() enables the
    // button again.
    startButton.setEnabled(false);
    const bool remoteStart = remoteMode;
    juce::Component::SafePointer<SonvaleView> self(this);
    // The answer may come after the window was closed, so the callback holds a SafePointer. It
    // also keeps the mode of this press, as remoteMode may differ later. The relay address is
    // passed just for a Remote start; Wi-Fi gets an empty string.
    controller->startAsync(name.toStdString(), pin.toStdString(), remoteStart, remoteStart ? relay.toStdString() : std::string(),
                           [self, remoteStart](const std::string& code) {
                               if (self != nullptr)
                                   self->applyStartCallback(sonvale::uifmt::fromUtf8(code), remoteStart);
                           });
    showPressResult();
}

void SonvaleView::showPressResult()
{
    // Not left to the 30 Hz timer, whose ticks a busy host delays: the
    // button and layout follow the state the press left, and are painted now.
    const int s = processor.connectionState.load();
    // Right after a press the state may still be idle while the button is disabled and reads
    // "Starting...". Syncing to idle then would bring back "Start streaming", so this one
    // combination is skipped.
    if (s != SonvaleProcessor::idle || startButton.isEnabled())
        syncStartButton(s);
    if (s != shownState) {
        // Recorded here so that the next tick does not lay out again for the same state.
        shownState = s;
        resized();
    }
    rebuildStatusArea();
    startButton.repaint();
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

// An empty code means trouble only after a Remote start, where it sets codeLost for the status
// line. After a Wi-Fi start it changes neither the label nor the flag.
void SonvaleView::applyStartCallback(const juce::String& code, bool remoteStart)
{
    // Must come before showPressResult(), which leaves a disabled button alone in the idle state.
    // If the start failed and the state is idle, the text would otherwise stay at "Starting...".
    startButton.setEnabled(true);
    if (code.isNotEmpty()) {
        shareCodeLabel.setText(code, juce::dontSendNotification);
        codeLost = false;
    } else if (remoteStart) {
        codeLost = true;
    }
    resized();
    showPressResult();
}

// Runs on each tick, so text and colours are set only when they differ, to avoid needless
// repaints. Idle and error both read "Start streaming".
void SonvaleView::syncStartButton(int s)
{
    const bool live = s == SonvaleProcessor::streaming;
    const juce::String text = live ? juce::translate("Stop streaming")
        : s == SonvaleProcessor::starting  ? juce::translate("Starting...")
        : s == SonvaleProcessor::reconnecting ? juce::translate("Reconnecting...")
                                              : juce::translate("Start streaming");
    if (startButton.getButtonText() != text)
        startButton.setButtonText(text);
    const auto bg = live ? Pal::Alive : Pal::Cream;
    const auto fg = live ? Pal::AliveText : Pal::Void;
    // The background colour stands for all three colours, as they are set together here. Code that
    // changes just the background elsewhere would leave the text colour out of step.
    if (startButton.findColour(juce::TextButton::buttonColourId) != bg) {
        startButton.setColour(juce::TextButton::buttonColourId, bg);
        startButton.setColour(juce::TextButton::textColourOffId, fg);
        startButton.setColour(juce::TextButton::textColourOnId, fg);
    }
}

// ---------------------------------------------------------------- status facts

bool SonvaleView::systemBusReachableNow() const
{
    // The probe's answer is kept for five seconds, since the status facts are built 30 times a
    // second and would otherwise ask the system bus each time.
    const auto now = juce::Time::getMillisecondCounter();
    if (!busProbed || now - busProbedAt >= 5000) {
        busReachable = sonvale::mdnsselfcheck::systemBusReachable();
        busProbed = true;
        busProbedAt = now;
    }
    return busReachable;
}

juce::String SonvaleView::discoveryNotice(bool pending, int error, bool advertised, sonvale::checkconn::Os os,
                                          bool busReachable)
{
    using sonvale::uirules::DiscoveryNotice;
    // The rule picks the case and this function only words it; an empty result means there is
    // nothing to say. busReachable matters for the DaemonNotRunning case alone, where it chooses
    // between two explanations.
    switch (sonvale::uirules::discoveryNotice(pending, error, advertised, os == sonvale::checkconn::Os::Other,
                                              sonvale::discoveryd::daemonInstalled)) {
    case DiscoveryNotice::Pending:
        return juce::translate("Making this stream visible to the app...");
    case DiscoveryNotice::DaemonNotRunning:
        // A sandboxed DAW may not reach the bus while avahi-daemon runs.
        if (!busReachable)
            return juce::translate("Automatic discovery is off because Sonvale can't reach avahi-daemon from this "
                                   "DAW: the system message bus is out of its reach. Show the QR code so listeners "
                                   "can join.");
        return juce::translate("Automatic discovery is off on this computer because avahi-daemon is not running. "
                               "Show the QR code so listeners can join.");
    case DiscoveryNotice::QrInstead:
        return juce::translate("The app can't find this stream by itself. Show the QR code instead.");
    case DiscoveryNotice::DawBlocks:
        return juce::translate("This DAW blocks automatic discovery. Show the QR code so listeners can join.");
    case DiscoveryNotice::LocalNetworkDenied:
        return juce::translate("macOS is blocking discovery. Allow your DAW in System Settings > "
                               "Privacy & Security > Local Network.");
    case DiscoveryNotice::None:
        break;
    }
    return {};
}

sonvale::uirules::StatusReadings SonvaleView::statusReadings() const
{
    // Collects plain values so that the rules can decide without touching the processor or the
    // controller. Fields not filled below keep their defaults, so without a controller, or when
    // not live, the rules see those.
    sonvale::uirules::StatusReadings r;
    const int s = processor.connectionState.load();
    r.state = CheckConnectionPopupContent::checkState(s);
    r.remoteMode = remoteMode;
    r.noInternet = noInternet;
    r.noWifiAddress = noWifiAddress;
    r.firstStreamHint = firstStreamHint;
    r.onMac = sonvale::checkconn::currentOs() == sonvale::checkconn::Os::MacOs;
    r.codeLost = codeLost;
    r.bounceDetected = processor.isBounceDetected();
    r.bouncePreviewOn = processor.isBouncePreviewOn();
    r.listenersKeepDropping = listenerDrops.keepDropping();
    r.wifiProbeStarted = probes.wifiStarted();
    r.remoteProbeRunning = probes.remoteRunning();
    r.remoteCodecForced = processor.remoteCodecForced.load();
    r.aacFallbackActive = processor.isAacFallbackActive();
    r.streamErrorRelayUnreachable = processor.streamError.load() == SonvaleProcessor::relayUnreachable;
    r.codecChoices = SonvaleProcessor::codecChoices().size();
    r.checkBannerPresent = checkBanner.present;
    // A verdict belongs to the state in which it was found. This tells the rules whether that
    // state still holds.
    r.checkBannerForThisState = s == checkBannerState;
    r.autoDetectBannerPresent = autoDetectBanner.present;
    if (auto* controller = processor.getController(); controller != nullptr) {
        r.hasController = true;
        r.relayReconnectAttempts = controller->relayReconnectAttempts();
        // The rest counts only while live, and some of it takes the
        // controller's locks: not read on every tick of an idle view.
        if (r.state != sonvale::uirules::StreamState::Streaming)
            return r;
        r.controllerStreaming = controller->connectionState() == SonvaleProcessor::streaming;
        r.remoteSession = controller->isRemoteSession();
        r.pairingCodeConfirmed = controller->pairingCodeConfirmed();
        r.hasServicePath = controller->hasServicePath();
        r.onServicePathNow = r.hasServicePath && controller->onServicePathNow();
        r.servicePathReason = controller->networkServiceFactsReason();
        r.listenerTotal = controller->listenerTotal();
        r.relayListenerCount = controller->relayListenerCount();
        r.lanReportAgeMs = controller->lanReportAgeMs();
        r.lanReports = controller->lanReports();
        r.lanUnreachableNoticeShown = controller->lanUnreachableNoticeShown();
        r.remoteCodecIndex = controller->remoteCodecIndex();
        r.lastRefusedAtMs = controller->lastRefusedAtMs();
        r.nowMs = StreamController::steadyNowMs();
        r.pcmWasRefused = controller->pcmWasRefused();
    }
    return r;
}

// Runs no check itself. It describes a computer that reaches neither the relay nor any public
// address and lets the normal blocker rules word it, so the banner matches what the connection
// check would say for the same findings.
sonvale::checkconn::Blocker SonvaleView::noInternetBlocker()
{
    sonvale::checkconn::Inputs in;
    in.mode = sonvale::checkconn::CheckMode::Remote;
    in.os = sonvale::checkconn::currentOs();
    in.relay.relayTcp = sonvale::checkconn::Tri::No;
    in.relay.publicTcp = sonvale::checkconn::Tri::No;
    return sonvale::checkconn::blocker(in, sonvale::checkconn::uiTranslator());
}

sonvale::status::Facts SonvaleView::statusFacts() const
{
    auto readings = statusReadings();
    // Kept outside the if because the banner switch further down needs the same blocker. The rules
    // also have to know beforehand whether it gives a banner at all.
    std::optional<sonvale::checkconn::Blocker> offline;
    if (readings.noInternet) {
        offline = noInternetBlocker();
        readings.noInternetBlocker = offline->kind != sonvale::checkconn::BlockerKind::None;
    }
    const auto d = sonvale::uirules::deriveStatusFacts(readings);

    sonvale::status::Facts f;
    auto* controller = processor.getController();
    f.state = readings.state;
    f.channelLayout = processor.getChannelLayoutString().toStdString();
    f.remote = remoteMode;
    const auto choices = SonvaleProcessor::codecChoices();
    // An index outside the list gives an empty label instead of a wrong codec name.
    const auto choiceLabel = [&choices](int index) {
        return index >= 0 && index < choices.size() ? sonvale::uifmt::codecLabel(choices[index]) : juce::String();
    };
    if (d.remoteOpusNote)
        f.remoteOpusNote = juce::translate("Remote streams Opus. {codec} selected.")
                               .replace("{codec}", choiceLabel(processor.streamingCodecIndex()))
                               .toStdString();
    if (d.updateCopy)
        f.updateCopy = updateCopyNow().shortText.toStdString();
    if (const auto update = sonvale::update::available(); update.has_value() && !update->version.empty())
        f.updateText = juce::translate("Sonvale {version} is ready.")
                           .replace("{version}", sonvale::uifmt::fromUtf8(update->version))
                           .toStdString();

    f.noInternet = d.noInternet;
    f.relayUnreachable = d.relayUnreachable;
    f.codeUnconfirmed = d.codeUnconfirmed;
    f.noWifiAddress = d.noWifiAddress;
    if (d.aacFallback)
        f.aacFallbackNote = SonvaleProcessor::aacFallbackNote().toStdString();
    if (d.errorText)
        f.errorText = processor.getErrorMessage().toStdString();
    f.errorRelayUnreachable = d.errorRelayUnreachable;
    if (d.allowPromptText)
        f.allowPromptText = juce::translate("If macOS asks to allow incoming connections, click Allow.").toStdString();
    f.allowPromptHint = d.allowPromptHint;
    if (d.liveTexts) {
        f.codecText = choiceLabel(processor.streamingCodecIndex()).toStdString();
        f.listenersText = sonvale::uifmt::listenersText(processor.listenerCount.load()).toStdString();
    }
    if (d.discovery && controller != nullptr) {
        const bool pending = controller->advertisingPending();
        const int error = controller->advertisingError();
        // The last argument is true for any error except "service not running", and the bus is
        // probed only for that one because of the short-circuit. Other errors thus cost no probe.
        f.discoveryText = discoveryNotice(pending, error, !controller->discoveryFailed(), sonvale::checkconn::currentOs(),
                                          error != sonvale::dnssd::kServiceNotRunning || systemBusReachableNow())
                              .toStdString();
        f.discoveryInProgress = pending;
    }
    f.service = d.service;
    f.codeFailed = d.codeFailed;
    f.bouncePaused = d.bouncePaused;
    f.listenersDropping = d.listenersDropping;
    f.firewallSuspected = d.firewallSuspected;
    f.firewallBlocking = false;
    f.phoneUnreachable = d.phoneUnreachable;
    if (d.remoteCodecIndex >= 0)
        f.remoteCodecNote = juce::translate("Remote: {codec}").replace("{codec}", choices[d.remoteCodecIndex]).toStdString();
    if (d.refusedWords && controller != nullptr) {
        const auto words = sonvale::listenerrefused::wordsFor(controller->refusedListeners(), d.refusedAgeMs);
        f.refusedText = words.body.toStdString();
        f.refusedShortText = words.headline.toStdString();
    }
    if (d.pcmWifiOnly)
        f.pcmWifiOnlyNote = juce::translate("Lossless PCM is Wi-Fi only. Remote streams Opus.").toStdString();

    // The rules choose one source, so at most one banner shows. The NoInternet case reads the
    // blocker made above, which exists only while noInternet is set; the rules must not choose it
    // otherwise.
    switch (d.banner) {
    case sonvale::uirules::BannerSource::NoInternet: f.banner = bannerFor(*offline); break; // an error
    case sonvale::uirules::BannerSource::Check: f.banner = checkBanner; break;
    case sonvale::uirules::BannerSource::AutoDetect: f.banner = autoDetectBanner; break;
    case sonvale::uirules::BannerSource::None: break;
    }
    f.extraNotices = sonvale::announce::statusNotices(activeAnnouncements());
    f.dismissed = dismissedNoticeKeys;
    return f;
}

// ---------------------------------------------------------------- connection check

void SonvaleView::rebuildStatusArea()
{
    statusArea.setArea(sonvale::status::build(statusFacts()));
    // A banner appearing or vanishing changes the share card between compact and full form, so the
    // whole view is laid out again, not just the status line.
    if (statusArea.getArea().banner.present != areaHadBanner)
        resized();
    layoutStatusArea();
}

void SonvaleView::openCheckConnection()
{
    // The callback needs the popup that it is being built into, which does not exist yet. The
    // shared SafePointer is therefore created empty, captured, and filled once the content exists.
    // If the popup is gone when the verdict arrives, the mode is passed as unknown.
    juce::WeakReference<SonvaleView> weak(this);
    // The verdict comes with the mode its run checked: the popup's own inputs.
    auto popup = std::make_shared<juce::Component::SafePointer<CheckConnectionPopupContent>>();
    auto content = std::make_unique<CheckConnectionPopupContent>(
        processor,
        [weak, popup](const sonvale::checkconn::Blocker& b) {
            auto* self = weak.get();
            auto* run = popup->getComponent();
            if (self != nullptr)
                self->onCheckedBlocker(b, run != nullptr ? std::optional(run->lastInputs().mode) : std::nullopt);
        });
    *popup = content.get();
    content->setComponentID("checkConnection");
    showPopupSheet(std::move(content), true);
}

void SonvaleView::onCheckedBlocker(const sonvale::checkconn::Blocker& b,
                                   std::optional<sonvale::checkconn::CheckMode> checkedMode)
{
    // A Wi-Fi verdict says nothing about a Remote stream (nor the reverse):
    // it must not replace or clear the banner of the stream shown.
    using sonvale::checkconn::CheckMode;
    const auto shown = CheckConnectionPopupContent::checksRelay(processor) ? CheckMode::Remote : CheckMode::WiFi;
    // A verdict without a known mode passes this test and is accepted for the stream shown.
    if (checkedMode && *checkedMode != shown)
        return;
    checkBanner = {};
    autoDetectBanner = {};
    if (probe != nullptr)
        probe->taken = true;
    // timerCallback() drops the banner as soon as the state differs from this one. A verdict of
    // None leaves both banners cleared.
    checkBannerState = processor.connectionState.load();
    if (b.kind != sonvale::checkconn::BlockerKind::None)
        checkBanner = bannerFor(b);
    rebuildStatusArea();
}

void SonvaleView::onStatusAction(const sonvale::status::Notice& notice)
{
    switch (notice.action) {
    case sonvale::status::CheckConnection:
        openCheckConnection();
        break;
    case sonvale::status::ShowAnnouncement:
        showAnnouncement(notice.announcementId, false);
        break;
    case sonvale::status::ShowUpdate:
        showUpdateSheet();
        break;
    case sonvale::status::OpenDownload: {
        // The download page stands in when no address for a specific update is known.
        const auto address = updateDownloadAddress.isNotEmpty() ? updateDownloadAddress
                                                                : juce::String(sonvale::product::kPluginDownloadPage);
        sonvale::platform::openUrl(address.toStdString(), sonvale::product::linkPolicy());
        break;
    }
    case sonvale::status::None:
        break;
    }
}

void SonvaleView::dropProbe()
{
    // Does not stop the worker. The thread holds its own reference to the record, finishes and
    // writes into it, and the record goes away with that last reference.
    probe = nullptr;
    autoDetectBanner = {};
}

void SonvaleView::startAutoDetect()
{
    auto* controller = processor.getController();
    if (remoteMode || controller == nullptr || controller->isRemoteSession())
        return;
    auto record = std::make_shared<AutoProbe>();
    // Replaces any earlier record, so the result of an older worker still running is never read.
    probe = record;
    const auto hint = CheckConnectionPopupContent::serviceHintOf(*controller);
    const auto advertising = CheckConnectionPopupContent::advertisingOf(*controller);
    const auto daw = NetworkDiagnostics::getDawFriendlyName().toStdString();
    // The worker captures copies and the shared record, not the view, so the window may close
    // during the check. Everything needed from the controller is read beforehand on this thread.
    const bool started = sonvale::checkconn::threads::launch([record, hint, advertising, daw] {
        auto in = sonvale::checkconn::gather::gatherWifiStreamingInputs(advertising, hint, daw);
        // The slow gathering is done without the lock. Inputs and the done flag are then set
        // together under it, so the timer never sees done with half-written inputs and does not
        // have to wait for the network.
        std::lock_guard lock(record->lock);
        record->inputs = std::move(in);
        record->done = true;
    });
    if (!started)
        probe = nullptr; // no thread: this probe shows nothing
}

void SonvaleView::startAutoDetectRemote()
{
    sonvale::checkconn::Inputs in;
    in.mode = sonvale::checkconn::CheckMode::Remote;
    const bool error = processor.connectionState.load() == SonvaleProcessor::error;
    // The remote probe starts for error or reconnecting; whatever is not an error is passed on as
    // reconnecting.
    in.state = error ? sonvale::checkconn::StreamState::Error : sonvale::checkconn::StreamState::Reconnecting;
    in.dawName = NetworkDiagnostics::getDawFriendlyName().toStdString();
    in.os = sonvale::checkconn::currentOs();
    // Without a controller socketOpen keeps its default, and the probe still runs.
    if (auto* controller = processor.getController())
        in.relay.socketOpen = controller->relaySocketOpen();
    in.relay.relayUrl = CheckConnectionPopupContent::relayUrlOf(processor);
    auto record = std::make_shared<AutoProbe>();
    probe = record;
    const bool started = sonvale::checkconn::threads::launch([record, in] {
        auto gathered = sonvale::checkconn::gather::gatherRemoteFailureInputs(in);
        std::lock_guard lock(record->lock);
        record->inputs = std::move(gathered);
        record->done = true;
    });
    if (!started)
        probe = nullptr; // no thread: this probe shows nothing
}

// Called from the timer, so it never waits: as long as the worker is not done it returns and a
// later tick tries again. Each record is used once.
void SonvaleView::pickUpAutoDetect()
{
    if (probe == nullptr || probe->taken)
        return;
    sonvale::checkconn::Inputs in;
    {
        std::lock_guard lock(probe->lock);
        if (!probe->done)
            return;
        in = probe->inputs;
    }
    probe->taken = true;
    if (in.mode == sonvale::checkconn::CheckMode::WiFi) {
        // Listener and phone facts are read now, not when the probe started, because a phone may
        // have connected while the worker was busy.
        in.listeners = processor.listenerCount.load();
        if (auto* controller = processor.getController())
            CheckConnectionPopupContent::fillPhoneFacts(in, *controller);
    }
    const auto b = sonvale::checkconn::blocker(in, sonvale::checkconn::uiTranslator());
    if (b.kind != sonvale::checkconn::BlockerKind::None)
        autoDetectBanner = bannerFor(b);
}

// ---------------------------------------------------------------- the tick

bool SonvaleView::dueEverySecond(std::uint32_t& stamp) const
{
    // A stamp of 0 means "not asked yet" and is due at once, which is why callers reset it to 0
    // and why a clock value of 0 is stored as 1. The unsigned difference also holds when the
    // counter wraps: from 4294967000 to 500 it gives 796, so not due yet.
    const std::uint32_t now = juce::Time::getMillisecondCounter();
    if (stamp != 0 && now - stamp < 1000u)
        return false;
    stamp = now == 0 ? 1 : now;
    return true;
}

void SonvaleView::timerCallback()
{
    // Background fetches raise a counter, and each view compares it with the value it saw last.
    // That way several open windows pick up the same news, each on its own tick.
    if (const int g = sonvale::update::generation(); g != lastUpdateGeneration) {
        lastUpdateGeneration = g;
        refreshUpdateNotice();
    }
    if (const int g = sonvale::announce::fetch::generation(); g != lastAnnouncementGeneration) {
        lastAnnouncementGeneration = g;
        refreshAnnouncementItems();
        refreshUpdateNotice();
    }
    trackAnnouncementsSeen();

    const int s = processor.connectionState.load();
    auto* controller = processor.getController();

    // The stream can end by itself while the question is open, and then there is nothing left to
    // confirm.
    if (stopConfirmOpen && !isActive(s))
        closeSheet();

    // Opens by itself at most once per view, and not over another sheet. While one is open the
    // flag stays unset, so a later tick tries again.
    if (!updateSheetShown && s == SonvaleProcessor::streaming && remoteMode && sheets.current() == nullptr
        && updateCopyNow().needed) {
        updateSheetShown = true;
        showUpdateSheet();
    }

    // The code can change or vanish during a session, so it is compared on each tick. The layout
    // depends on whether there is a code, hence resized() in both branches; an empty code after a
    // real one counts as lost.
    if (s == SonvaleProcessor::streaming && remoteMode && controller != nullptr) {
        const auto code = sonvale::uifmt::fromUtf8(controller->activePairingCode());
        if (code.isNotEmpty() && code != shareCodeLabel.getText()) {
            shareCodeLabel.setText(code, juce::dontSendNotification);
            codeLost = false;
            resized();
        } else if (code.isEmpty() && shareCodeLabel.getText().isNotEmpty()) {
            shareCodeLabel.setText({}, juce::dontSendNotification);
            codeLost = true;
            resized();
        }
    }

    // The card's kind decides its height, so a change of kind, for example when the Wi-Fi address
    // is lost, needs a new layout even though the state is the same.
    const auto kindBefore = shareCard.getKind();
    syncShareCard();
    if (shareCard.getKind() != kindBefore)
        resized();

    syncStartButton(s);
    if (s != shownState) {
        shownState = s;
        resized();
    }

    const bool editable = !isActive(s);
    nameField.setEnabled(editable);
    codecBox.setEnabled(editable);
    modeSwitch.setEnabled(editable);
    modeSwitch.setSelected(remoteMode ? 1 : 0);
    nameField.setAlpha(editable ? 1.0f : 0.3f);
    codecBox.setAlpha(editable ? 1.0f : 0.3f);
    // The hint follows the host's track name, the name Start would use.
    if (const auto hint = defaultStreamName(); hint != nameField.getTextToShowWhenEmpty())
        nameField.setHint(hint, Pal::Ash);

    // Looks for a usable network once a second and only while reconnecting. Leaving that state
    // resets flag and stamp, so the next reconnect looks at once and does not start with an old
    // answer.
    if (s == SonvaleProcessor::reconnecting) {
        if (dueEverySecond(noInternetStamp))
            noInternet = !sonvale::startblock::hasUsableNetwork(sonvale::startblock::localAddresses());
    } else {
        noInternet = false;
        noInternetStamp = 0;
    }
    if (!remoteMode && s == SonvaleProcessor::streaming && controller != nullptr && !controller->isRemoteSession()) {
        if (dueEverySecond(wifiAddressStamp))
            noWifiAddress = sonvale::localconnect::wifiAddress().empty();
    } else {
        noWifiAddress = false;
        wifiAddressStamp = 0;
    }

    // Has to happen before statusFacts() below, or the old verdict would be shown for one more
    // tick in the new state.
    if (checkBanner.present && s != checkBannerState)
        checkBanner = {};

    syncFirewallBanner(s == SonvaleProcessor::streaming && !remoteMode && controller != nullptr
                       && !controller->isRemoteSession());

    statusArea.setArea(sonvale::status::build(statusFacts()));
    if (statusArea.getArea().banner.present != areaHadBanner)
        resized();
    if (statusArea.getHeight() != 32)
        layoutStatusArea();
    if (helpButton.warningDot != statusArea.getArea().banner.present) {
        helpButton.warningDot = statusArea.getArea().banner.present;
        helpButton.repaint();
    }
    syncNoticesList();

    // Remote trouble for ten seconds, or a relay out of reach at once; a live
    // stream without a listener for a minute: probe why.
    sonvale::uirules::ProbeTick probeTick;
    probeTick.remoteTrouble = (s == SonvaleProcessor::error || s == SonvaleProcessor::reconnecting)
        && (remoteMode || (controller != nullptr && controller->isRemoteSession()));
    probeTick.relayUnreachableNow
        = s == SonvaleProcessor::error && processor.streamError.load() == SonvaleProcessor::relayUnreachable;
    probeTick.liveWithoutListeners = s == SonvaleProcessor::streaming && processor.listenerCount.load() == 0;
    probeTick.firstStreamHint = firstStreamHint;
    // The rules decide from these facts when to start, collect or drop a probe. Both kinds share
    // the one probe record, so starting one replaces the other. The status line was already built
    // above, so a banner found here appears with the next tick.
    const auto probing = probes.tick(probeTick);
    if (probing.startRemote)
        startAutoDetectRemote();
    if (probing.pickUpRemote)
        pickUpAutoDetect();
    if (probing.dropRemote)
        dropProbe();
    if (probing.startWifi)
        startAutoDetect();
    if (probing.pickUpWifi)
        pickUpAutoDetect();
    if (probing.dropWifi)
        dropProbe();

    // At 30 ticks a second 450 ticks are about 15 seconds. The counter is set to 0 when the first
    // start is pressed.
    if (firstStreamHint && firstStreamHintTicks++ >= 450)
        firstStreamHint = false;

    listenerDrops.tick(s == SonvaleProcessor::streaming, processor.listenerCount.load());
    if (s == SonvaleProcessor::streaming) {
        if (remoteMode && shareCodeLabel.getText().isNotEmpty() && controller != nullptr) {
            const auto code = sonvale::uifmt::fromUtf8(controller->activePairingCode());
            // The QR image is made again only for a new code or when it is not on screen yet, as
            // drawing it on each tick would be a waste. resized() is what makes it visible.
            if (!qrImage.isVisible() || (code.isNotEmpty() && code != lastQrCode)) {
                if (code.isNotEmpty()) {
                    qrImage.setImage(QRCodeGenerator::generate(sonvale::share::linkFor(code), 200));
                    lastQrCode = code;
                }
                resized();
            }
        }
    } else {
        // Outside a live stream the code no longer applies. Forgetting it and lastQrCode makes the
        // next stream draw its own image, and the test keeps idle ticks from laying out again and
        // again.
        if (shareCodeLabel.getText().isNotEmpty() || codeLost) {
            shareCodeLabel.setText({}, juce::dontSendNotification);
            lastQrCode.clear();
            codeLost = false;
            resized();
        }
    }

    if (processor.talkbackReceiver != nullptr && processor.talkbackReceiver->isSlotActive()) {
        ++talkTicks;
        // The label swings between 0.4 and 1.0 around 0.7, with one full wave in 60 ticks, about
        // two seconds: tick 15 gives 1.0 and tick 45 gives 0.4.
        talkbackLabel.setAlpha(0.7f + 0.3f * std::sin(juce::MathConstants<float>::twoPi * static_cast<float>(talkTicks) / 60.0f));
        talkbackLabel.setVisible(true);
    } else {
        talkTicks = 0;
        talkbackLabel.setVisible(false);
    }

    // The host may change the bus layout while the window is open. If the strip needs another
    // width, the view resizes itself here.
    applyChannelCount(std::max(1, processor.getTotalNumInputChannels()));

    // Starts at zero, so a channel the processor does not fill reads as silent. channelCount is
    // limited in applyChannelCount(), and that limit has to stay within these 16 entries.
    std::array<float, 16> levels {};
    processor.getLevels(levels.data(), static_cast<int>(levels.size()));
    for (int c = 0; c < channelCount; ++c)
        meters.setLevel(c, levels[static_cast<size_t>(c)]);
    meters.updateAnimation();
}

// ---------------------------------------------------------------- share

void SonvaleView::syncShareCard()
{
    const bool live = processor.connectionState.load() == SonvaleProcessor::streaming;
    using CardKind = sonvale::ui::ShareCard::Kind;
    // Wi-Fi counts as live for the card only while the computer has a Wi-Fi address; without one
    // it shows the idle form. Remote has a single kind, because the card is hidden once a live
    // Remote stream has its code.
    shareCard.setKind(remoteMode ? CardKind::RemoteIdle : (live && !noWifiAddress ? CardKind::WifiLive : CardKind::WifiIdle));
    const auto* c = processor.getController();
    // Discovery counts as off only when the attempt has ended with an error or a failure. While
    // advertising is still pending nothing is reported, so the card does not show it as off for a
    // moment at each start.
    shareCard.setDiscoveryOff(live && c != nullptr && !c->advertisingPending()
                              && (c->advertisingError() != 0 || c->discoveryFailed()));
    // A view opened on a stream started with an empty field shows the
    // default name that start used (the field's hint), not no name at all.
    const auto name = nameField.getText().trim();
    // (The hint itself holds the drawn, shaped form.)
    shareCard.setStreamName(name.isNotEmpty() ? name : defaultStreamName());
}
