// The editor and its main view against a real processor, drawn offscreen at
// 1x and 2x: sizes by channel count and scale, the codec list per mode, the
// name field's filter, the Start button's states, the stop confirmation's
// life, the language rebuild and the Wi-Fi join popup.
#include "tests/plugin/TempHome.h"
#include "tests/plugin/UiTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamController.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/prefs/SettingsFile.h"
#include "plugin/editor/SonvaleEditor.h"
#include "plugin/prefs/UiScale.h"
#include "plugin/sheets/StopConfirmSheet.h"
#include "plugin/uitext/UpdateCopy.h"
#include "plugin/editor/WifiConnectPopup.h"
#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/NameField.h"

#include "plugin/prefs/UiLanguage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace sonvale::ui::test;

namespace {

// Exercises real editors, views and processors without waiting for a timer or a real stream. Tests
// write the processor's atomics (connectionState, listenerCount, remoteMode) or call its
// controller, run view.tick() where the view has to pick the change up, then read the widgets, the
// open sheet or a rendered image. Presses go through startButtonClicked() or a button's onClick,
// so their effects can be checked on the next line. The EditorView tests share this fixture's
// temporary home and JUCE setup, while the text builders for the firewall banner and the update
// notice are tested as plain functions. Tests that store a live state by hand generally put it
// back to idle before the processor is destroyed.
class EditorView : public ::testing::Test {
protected:
    // The test's own editors and processors are locals, so they are gone by now. This body runs
    // before the members are destroyed, so the shared registry is cleared while JUCE and the
    // temporary home still exist, and no session carries over into the next test.
    ~EditorView() override { SessionRegistry::instance().resetForTesting(); }
    // Declared before gui on purpose: members are built in order and destroyed in reverse, so the
    // home exists before JUCE starts and outlasts its shutdown.
    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
};

} // namespace

TEST_F(EditorView, WidthFollowsTheChannelCountAndTheEditorTheScale)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    EXPECT_EQ(view.getWidth(), 640);
    EXPECT_EQ(view.getMeterWidth(), 120);
    // Up to 4 channels the view keeps its base width, 5 to 8 add 24 px per channel, 8 to 10 share
    // 748, and 11 and 12 grow again. The entries run one after another on the same view, and the
    // closing 2 checks that it shrinks back from 774 to 640.
    const std::pair<int, int> widths[] = { { 1, 640 }, { 4, 640 }, { 5, 676 }, { 6, 700 }, { 7, 724 }, { 8, 748 },
                                           { 9, 748 }, { 10, 748 }, { 11, 756 }, { 12, 774 }, { 2, 640 } };
    for (const auto& [channels, width] : widths) {
        view.applyChannelCount(channels);
        EXPECT_EQ(view.getWidth(), width) << channels;
        EXPECT_EQ(view.getHeight(), 400) << channels;
        // The meters stay against the right edge. The meter width is read again for every entry
        // because it may change with the channel count; at the base size the left edge is 640 -
        // 120 = 520.
        EXPECT_EQ(view.meters.getX(), width - view.getMeterWidth()) << channels;
    }
    editor.setUiScale(150);
    view.applyChannelCount(12);
    // The view keeps unscaled sizes and the editor carries the scale: 774 x 1.5 = 1161 and 400 x
    // 1.5 = 600.
    EXPECT_EQ(editor.getWidth(), 1161);
    EXPECT_EQ(editor.getHeight(), 600);
    view.applyChannelCount(2); // the editor follows through childBoundsChanged
    // 640 x 1.5 = 960. Nothing is called on the editor here, so this fails if it stops listening
    // to its view's bounds.
    EXPECT_EQ(editor.getWidth(), 960);
    EXPECT_EQ(editor.getHeight(), 600);
    // The same change asked for from the view's side, through the callback the editor installed:
    // 640 x 1.25 = 800.
    view.onUiScaleChanged(125);
    EXPECT_EQ(editor.getWidth(), 800);
    EXPECT_EQ(view.currentUiScale(), 125);
}

TEST_F(EditorView, StoredScaleSnapsAndCallbacksOutliveTheEditorHarmlessly)
{
    SonvaleProcessor p;
    // Stored values that are not an offered step go to the nearest one: 110 is 10 from 100 and 15
    // from 125, so it opens at 640; 140 is 10 from 150, so 960; 125 is itself a step, so 800. The
    // value is saved before the editor is built because the width is checked straight after
    // construction.
    for (auto [stored, width] : { std::pair { 110, 640 }, std::pair { 140, 960 }, std::pair { 125, 800 } }) {
        sonvale::uiscale::save(stored);
        SonvaleEditor editor(p);
        EXPECT_EQ(editor.getWidth(), width) << stored;
    }
    // These copies outlive the editor they came from, as a callback held by a menu or a queued
    // message could. They must therefore not reach the editor through a bare pointer.
    std::function<void(int)> scale;
    std::function<int()> current;
    {
        SonvaleEditor editor(p);
        scale = editor.getView()->onUiScaleChanged;
        current = editor.getView()->currentUiScale;
    }
    scale(125);
    // 100 is the answer given when no editor is left, not the stored scale: the loop above saved
    // 125 last.
    EXPECT_EQ(current(), 100);
    // Destroyed editors must leave the open-editor list, or a later rebuild across editors would
    // touch freed memory.
    EXPECT_EQ(SonvaleEditor::openEditorCount(), 0);
}

TEST_F(EditorView, CodecListPerModeAndTheSwitchLockedWhileLive)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    EXPECT_EQ(view.codecBox.getNumItems(), SonvaleProcessor::codecChoices().size());
    // Index 1 is Remote and 0 is Wi-Fi. The switch refills the codec box, so the items have to be
    // read after this call.
    view.modeSwitch.choose(1);
    ASSERT_TRUE(view.isRemoteMode());
    ASSERT_EQ(view.codecBox.getNumItems(), 6);
    // Ids run from 2 to 7. An id is the codec parameter's index plus one, since JUCE keeps id 0
    // for "nothing selected", so Remote leaves out the first choice while the others keep their
    // ids.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(view.codecBox.getItemId(i), i + 2);
    // Choosing an item moves the parameter by id, not by position.
    view.codecBox.setSelectedId(4, juce::sendNotificationSync);
    // Id 4 means index 3, though the item sits at position 2 in this list. The synchronous
    // notification above is what lets the parameter be read right away.
    EXPECT_EQ(juce::roundToInt(p.parameters.getRawParameterValue("codec")->load()), 3);
    view.modeSwitch.choose(0);
    EXPECT_FALSE(view.isRemoteMode());

    p.connectionState.store(SonvaleProcessor::streaming);
    // The tick carries the live state into the view, which disables the name field and the codec
    // box.
    view.tick();
    // Calls the switch's handler directly, as if a click had got through. The mode must stay as it
    // was and the switch must go back to 0, so that it never shows a mode the stream isn't using.
    view.setRemoteModeFromSwitch(true);
    EXPECT_FALSE(view.isRemoteMode());
    EXPECT_EQ(view.modeSwitch.getSelected(), 0);
    EXPECT_FALSE(view.nameField.isEnabled());
    EXPECT_FALSE(view.codecBox.isEnabled());
    p.connectionState.store(SonvaleProcessor::idle);
}

TEST_F(EditorView, NameFieldRefusesColonsAndAFiftyFirstCharacter)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& field = editor.getView()->nameField;
    field.insertTextAtCaret("Drum:s");
    // The colon is dropped and the text around it kept; the insertion as a whole is not refused.
    EXPECT_EQ(field.getText(), "Drums");
    field.insertTextAtCaret(juce::String::repeatedString("x", 60));
    // 5 characters are already there and 60 arrive, so 45 fit before the limit of 50. A long paste
    // is cut, not rejected.
    EXPECT_EQ(field.getText().length(), 50);
}

// The host renames the track while the editor is open: the empty field's
// hint shows the new name, the one Start takes, drawn as a field with that
// hint draws it.
TEST_F(EditorView, NameFieldHintFollowsTheHostsTrackName)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    auto& field = view.nameField;
    EXPECT_EQ(field.getTextToShowWhenEmpty(), "Final Mix");
    // Plays the host's part. The name goes through CharPointer_UTF8 because a plain char pointer
    // is taken as ASCII by juce::String, which would garble the Hebrew case.
    const auto rename = [&p](const char* name) {
        juce::AudioProcessor::TrackProperties properties;
        properties.name = juce::String(juce::CharPointer_UTF8(name));
        p.updateTrackProperties(properties);
    };
    struct Case {
        const char* renamed;
        const char* hint;
    };
    // The order matters: the empty name comes after "Lead Vox" and must leave that hint standing.
    // The other cases cover trimming of outer spaces and right-to-left text.
    const Case cases[] = { { "Drums", "Drums" }, { "  Lead Vox ", "Lead Vox" }, { "", "Lead Vox" }, { "שלום עולם", "שלום עולם" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.renamed);
        rename(c.renamed);
        view.tick();
        const auto hint = juce::String(juce::CharPointer_UTF8(c.hint));
        EXPECT_EQ(field.getTextToShowWhenEmpty(), hint);
        // A reference field set up by hand to match the view's own. Font, border, indents and size
        // all move pixels, so a change to the view's name field has to be repeated here.
        sonvale::ui::NameField expected;
        expected.setFont(sonvale::ui::font(sonvale::ui::TextRole::Headline));
        expected.setJustification(juce::Justification::centredLeft);
        expected.setBorder({ 0, 0, 0, 10 });
        expected.setIndents(14, 0);
        expected.setSize(field.getWidth(), field.getHeight());
        expected.setHint(hint, Pal::Ash);
        for (const float scale : { 1.0f, 2.0f }) {
            const auto shown = render(field, scale), wanted = render(expected, scale);
            ASSERT_EQ(shown.getBounds(), wanted.getBounds());
            // ash counts hint-coloured pixels in the reference, differ counts pixels where the two
            // images disagree. Without the first count, two blank images would pass as equal.
            int ash = 0, differ = 0;
            for (int y = 0; y < shown.getHeight(); ++y)
                for (int x = 0; x < shown.getWidth(); ++x) {
                    ash += near(wanted.getPixelAt(x, y), Pal::Ash, 30) ? 1 : 0;
                    differ += near(shown.getPixelAt(x, y), wanted.getPixelAt(x, y), 8) ? 0 : 1;
                }
            // The minimum grows with the scale, 20 pixels at 1x and 40 at 2x, since larger text
            // covers more of them.
            EXPECT_GT(ash, 20 * scale) << scale;
            EXPECT_EQ(differ, 0) << scale;
        }
    }
}

TEST_F(EditorView, StartButtonDrawnForIdleAndLiveAtBothScales)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    for (float scale : { 1.0f, 2.0f }) {
        // Set inside the loop because the pass before ended in the streaming state.
        p.connectionState.store(SonvaleProcessor::idle);
        view.tick();
        auto idle = render(view, scale);
        // The points are given in unscaled view coordinates and serve both scales. (60, 180) lies
        // on the Start button, which is why the same point is sampled again once live.
        EXPECT_TRUE(near(at(idle, scale, 300, 20), Pal::Surface)) << scale;
        EXPECT_TRUE(near(at(idle, scale, 60, 180), Pal::Cream)) << scale;
        EXPECT_TRUE(near(at(idle, scale, 300, 60), Pal::Void)) << scale;
        EXPECT_EQ(view.startButton.getButtonText(), "Start streaming");
        p.connectionState.store(SonvaleProcessor::streaming);
        // The colour and the label both follow the tick; storing the state alone repaints nothing.
        view.tick();
        auto live = render(view, scale);
        EXPECT_TRUE(near(at(live, scale, 60, 180), Pal::Alive)) << scale;
        EXPECT_EQ(view.startButton.getButtonText(), "Stop streaming");
    }
    p.connectionState.store(SonvaleProcessor::idle);
}

TEST_F(EditorView, StopConfirmationOnlyWithListenersAndNotPastTheStream)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    p.connectionState.store(SonvaleProcessor::streaming);
    p.listenerCount.store(2);
    // No tick ran since the state was stored, so the press has to go by the processor's current
    // state and listener count, not by what the view last drew.
    view.startButtonClicked();
    ASSERT_TRUE(view.isStopConfirmOpen());
    // Opening the question must not stop anything: the stream runs on until the user confirms.
    EXPECT_EQ(p.connectionState.load(), SonvaleProcessor::streaming);
    // The stream ends by other means: the next tick closes the question.
    p.connectionState.store(SonvaleProcessor::error);
    view.tick();
    // A question left open after the stream has ended would offer to stop something that is no
    // longer running.
    EXPECT_FALSE(view.isStopConfirmOpen());
    EXPECT_EQ(view.currentSheet(), nullptr);

    // Another sheet replaces it at once.
    p.connectionState.store(SonvaleProcessor::streaming);
    view.startButtonClicked();
    ASSERT_TRUE(view.isStopConfirmOpen());
    // The view holds one sheet at a time, so opening this one has to end the confirmation's state
    // too, not just cover it.
    view.showNoNetworkSheet();
    EXPECT_FALSE(view.isStopConfirmOpen());
    EXPECT_NE(view.currentSheet(), nullptr);
    view.closeSheet();
    p.connectionState.store(SonvaleProcessor::idle);
    p.listenerCount.store(0);
}

TEST_F(EditorView, LanguageRebuildReachesEveryEditorAndReopensSettingsInTheRequester)
{
    SonvaleProcessor a, b;
    SonvaleEditor first(a), second(b);
    // Marks, since a new view may take the old one's address.
    first.getView()->getProperties().set("old", true);
    second.getView()->getProperties().set("old", true);
    // The language is shared by the process, so both editors get a new view, but Settings reopens
    // just in the one passed as requester; otherwise it would pop up in a window the user wasn't
    // using.
    SonvaleEditor::rebuildAllForLanguage(&second, false);
    EXPECT_FALSE(first.getView()->getProperties().contains("old"));
    EXPECT_FALSE(second.getView()->getProperties().contains("old"));
    EXPECT_EQ(first.getView()->currentSheet(), nullptr);
    EXPECT_NE(second.getView()->currentSheet(), nullptr);
    // The editors themselves survive; only their views are replaced. The host owns the editor
    // windows, so a rebuild can't recreate those.
    EXPECT_EQ(SonvaleEditor::openEditorCount(), 2);
}

TEST_F(EditorView, WifiJoinPopupWithAndWithoutALink)
{
    // A loopback address is reachable only from this computer, so a phone could do nothing with
    // it: no link, no QR code, and the short layout.
    WifiConnectPopupContent none("127.0.0.1", 5000);
    EXPECT_TRUE(none.getLink().isEmpty());
    EXPECT_EQ(none.getWidth(), 300);
    EXPECT_EQ(none.getHeight(), 170);
    EXPECT_FALSE(none.qr.isVisible());
    WifiConnectPopupContent lan("192.168.1.20", 5000);
    EXPECT_TRUE(lan.getLink().contains("192.168.1.20"));
    // The QR code makes the popup 178 px taller than the one without a link, 348 against 170.
    EXPECT_EQ(lan.getHeight(), 348);
    EXPECT_TRUE(lan.qr.isVisible());
    EXPECT_TRUE(lan.qr.getImage().isValid());
}

// Builds the texts from plain inputs, without an editor or the fixture. The language set by
// applyTag is global to the process, so it is put back after every change.
TEST(FirewallBannerText, GenericTextsWithoutAServicePathAndTheHelpPage)
{
    // With no product and no host name given, the wording falls back to "antivirus or firewall
    // app" and "your DAW". The last value is false, and no note is shown.
    const auto t = sonvale::fwbanner::buildText({ 1, {}, {}, false });
    EXPECT_EQ(t.headline, "An antivirus or firewall app is blocking phones on Wi-Fi");
    EXPECT_EQ(t.step1, "1. Open your antivirus or firewall app and allow your DAW through it.");
    EXPECT_EQ(t.step2, "2. If it calls this Wi-Fi Public, set it to Home or Private.");
    EXPECT_TRUE(t.connectViaDaw.isEmpty());
    EXPECT_TRUE(t.note.isEmpty());
    // Names that are known replace the generic words, and the host's name appears both in the
    // button and in the note that points to it.
    const auto named = sonvale::fwbanner::buildText({ 0, "Shieldy", "Reaper", true });
    EXPECT_EQ(named.headline, "Shieldy is blocking phones on Wi-Fi");
    EXPECT_EQ(named.step1, "1. Open Shieldy and allow \"Sonvale Connect\" through its firewall.");
    EXPECT_EQ(named.connectViaDaw, "Connect through Reaper");
    EXPECT_EQ(named.note, "Still blocked. Try your phone again, or click Connect through Reaper.");
    EXPECT_EQ(sonvale::fwbanner::buildText({ 1, {}, "Reaper", true }).note,
              "Still blocked. Email support@sonvale.net and we'll sort it out.");
    // The generic host name is translated with the text around it (it stayed English).
    sonvale::uilanguage::applyTag("de");
    // The text is built while German is active and checked after the reset, so it has to be
    // complete strings by then, not something translated on reading.
    const auto german = sonvale::fwbanner::buildText({ 1, {}, "your DAW", false });
    sonvale::uilanguage::applyTag({});
    EXPECT_TRUE(german.step1.contains("deine DAW")) << german.step1;
    EXPECT_FALSE(german.step1.contains("your DAW")) << german.step1;
    // Linux: its own step (the port; ufw's command only where ufw drops it:
    // with ufw off and the drop elsewhere it was offered all the same, in
    // every language), no Windows network profile, no Windows help page, no
    // program path to copy.
    sonvale::fwbanner::Input linuxIn{ 1, {}, "Ardour", false };
    linuxIn.onLinux = true;
    linuxIn.port = 52100;
    // Covers both languages with and without the ufw hint, so that the flag is seen to matter in a
    // translation as well as in English.
    struct LinuxCase {
        const char* language;
        bool ufwIsTheFix;
        const char* step1;
    } linuxCases[] = {
        { "", false, "1. Allow incoming TCP connections on port 52100 in your firewall." },
        { "", true, "1. Allow incoming TCP connections on port 52100 in your firewall (with ufw: sudo ufw allow "
                    "52100/tcp)." },
        { "de", false, "1. Erlaube in deiner Firewall eingehende TCP-Verbindungen auf Port 52100." },
        { "de", true, "1. Erlaube in deiner Firewall eingehende TCP-Verbindungen auf Port 52100 (mit ufw: sudo ufw "
                      "allow 52100/tcp)." },
    };
    for (const auto& c : linuxCases) {
        linuxIn.ufwIsTheFix = c.ufwIsTheFix;
        sonvale::uilanguage::applyTag(c.language);
        const auto text = sonvale::fwbanner::buildText(linuxIn);
        // Reset before the check, so the language is already back to default for the next pass and
        // for tests that run later in this process.
        sonvale::uilanguage::applyTag({});
        EXPECT_EQ(text.step1, juce::String::fromUTF8(c.step1)) << c.language << " ufw " << c.ufwIsTheFix;
    }
    linuxIn.ufwIsTheFix = false;
    // Built while the port is still 52100; linuxIn is then reused with port 0, which stands for an
    // unknown port and gives a sentence without a number.
    const auto onLinux = sonvale::fwbanner::buildText(linuxIn);
    linuxIn.port = 0;
    EXPECT_EQ(sonvale::fwbanner::buildText(linuxIn).step1,
              "1. Allow incoming TCP connections to this computer in your firewall.");
    EXPECT_TRUE(onLinux.step2.isEmpty());
    EXPECT_TRUE(onLinux.copyPath.isEmpty());
    EXPECT_TRUE(onLinux.showMeHow.isEmpty());
    // Checking again makes sense on every platform, so this label stays when the Windows-only ones
    // are empty.
    EXPECT_FALSE(onLinux.checkAgain.isEmpty());
    for (const auto& text : { onLinux.headline, onLinux.step1 })
        for (const char* windows : { "Public", "Private", "Home", "program path" })
            EXPECT_FALSE(text.contains(windows)) << text;
    // Accepted ids are short lower-case ones, with digits and underscores allowed: 24 characters
    // pass and 25 don't. Anything else becomes "other", so an id such as "a/b" can't add a level
    // to the page's path.
    const std::pair<std::string, std::string> ids[] = {
        { "norton_360", "norton_360" }, { "", "other" }, { "Norton", "other" },
        { std::string(24, 'a'), std::string(24, 'a') }, { std::string(25, 'a'), "other" }, { "a/b", "other" },
    };
    for (const auto& [id, tail] : ids)
        EXPECT_EQ(sonvale::fwbanner::helpUrl(id), "https://sonvale.net/help/windows-firewall/" + tail) << id;
}

TEST_F(EditorView, FirewallBannerFollowsTheFlagWhileWifiIsLive)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    auto* controller = p.getController();
    ASSERT_NE(controller, nullptr);
    p.connectionState.store(SonvaleProcessor::streaming);
    view.tick();
    EXPECT_FALSE(view.firewallRow.isVisible());

    // Raises the controller's flag as a failed reachability check would; the view doesn't learn of
    // it until its next tick.
    controller->raiseLanUnreachableNoticeForTesting();
    view.tick();
    ASSERT_TRUE(view.firewallRow.isVisible());
    EXPECT_EQ(view.getFirewallState(), SonvaleView::FirewallBannerState::Shown);
    const auto row = view.firewallRow.getBounds();
    // The row sits above the bottom 48 px of the view, so with a height of 400 its lower edge is
    // at 352.
    EXPECT_EQ(row.getBottom(), view.getHeight() - 48);
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = render(view, scale);
        // Looks for the warning colour in a 10 by 8 area near the row's left end. More than 4
        // matching pixels is enough, so the check doesn't depend on the exact shape drawn there.
        EXPECT_GT(countNear(image, scale, { row.getX() + 8, row.getCentreY() - 4, 10, 8 }, Pal::Warn), 4) << scale;
    }

    // Fix opens the sheet; Check again marks it checking.
    view.firewallRow.fixButton.onClick();
    ASSERT_NE(view.currentSheet(), nullptr);
    // The sheet is a general frame, so the cast proves that Fix opened this content and not
    // another sheet.
    auto* fix = dynamic_cast<sonvale::ui::FirewallFixSheet*>(view.currentSheet()->getContent());
    ASSERT_NE(fix, nullptr);
    // This is Linux: no Windows words, no buttons that would do nothing here.
    EXPECT_FALSE(fix->copyPathButton.isVisible());
    EXPECT_FALSE(fix->showMeHowButton.isVisible());
    EXPECT_EQ(fix->getText().step2, "");
    // Whether ufw's command is the fix is read off the message thread, from
    // the banner's appearance on.
    const auto ufwProbe = view.currentFirewallFixProbe();
    ASSERT_NE(ufwProbe, nullptr);
    // done is written from another thread, so it is read under the probe's own lock. The lock is
    // let go between polls, otherwise the probe could never finish.
    const auto probeDone = [&ufwProbe] {
        std::lock_guard lock(ufwProbe->lock);
        return ufwProbe->done;
    };
    // Waits up to 1000 x 10 ms, about 10 seconds, and stops as soon as the probe is done. A slow
    // machine passes without making the usual run slow.
    for (int i = 0; i < 1000 && !probeDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(probeDone());
    fix->checkAgainButton.onClick();
    view.tick();
    EXPECT_EQ(view.getFirewallState(), SonvaleView::FirewallBannerState::Checking);
    // Disabled while checking, so a second press can't start another check on top of the first.
    EXPECT_FALSE(fix->checkAgainButton.isEnabled());

    // Dismissed: hidden, sheet closed, flag cleared.
    view.firewallRow.dismissButton.onClick();
    // All three effects are checked before the next tick: dismissing acts at once. The tick that
    // follows shows the row stays away, which depends on the controller's flag having been cleared
    // too.
    EXPECT_EQ(view.getFirewallState(), SonvaleView::FirewallBannerState::Hidden);
    EXPECT_EQ(view.currentSheet(), nullptr);
    EXPECT_FALSE(controller->lanUnreachableNoticeShown());
    view.tick();
    EXPECT_FALSE(view.firewallRow.isVisible());

    // A listener connecting counts as fixed; a stream that ends hides it.
    controller->raiseLanUnreachableNoticeForTesting();
    // Shows as well that dismissing isn't final: a newly raised notice brings the row back.
    view.tick();
    EXPECT_TRUE(view.firewallRow.isVisible());
    p.listenerCount.store(1);
    view.tick();
    EXPECT_FALSE(view.firewallRow.isVisible());
    // Back to no listeners before raising the notice again, because a connected phone counts as
    // proof that Wi-Fi works and would hide the row.
    p.listenerCount.store(0);
    controller->raiseLanUnreachableNoticeForTesting();
    view.tick();
    EXPECT_TRUE(view.firewallRow.isVisible());
    p.connectionState.store(SonvaleProcessor::idle);
    view.tick();
    EXPECT_FALSE(view.firewallRow.isVisible());
    // The flag goes with the stream, so the next stream doesn't open with the last one's warning.
    EXPECT_FALSE(controller->lanUnreachableNoticeShown());
}

TEST_F(EditorView, AViewOpenedOnALiveStreamShowsItsState)
{
    SonvaleProcessor p;
    {
        // trackName is a string and not an atomic, so it needs stateLock. The inner scope releases
        // the lock before the editor is built, whose own reads may need it.
        std::lock_guard lock(p.stateLock);
        p.trackName = "Drums";
    }
    p.connectionState.store(SonvaleProcessor::streaming);
    p.listenerCount.store(3);
    // Built after the stream went live, as when a user closes and reopens the plugin window. The
    // view has to take everything from the processor, having seen no change happen.
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    view.tick();
    EXPECT_EQ(view.startButton.getButtonText(), "Stop streaming");
    EXPECT_EQ(view.shareCard.getKind(), sonvale::ui::ShareCard::Kind::WifiLive);
    // Started from an empty field: the card names the default the start used.
    EXPECT_EQ(view.shareCard.title.getText(), "Drums");
    EXPECT_FALSE(view.modeSwitch.isEnabled());
    EXPECT_TRUE(view.statusArea.detailShown().contains("3 listeners"));
    p.connectionState.store(SonvaleProcessor::idle);
    p.listenerCount.store(0);
}

TEST(UpdateCopy, NeededOnlyBelowTheRelaysMinimum)
{
    struct Case {
        const char* required;
        const char* running;
        bool needed;
    };
    const Case cases[] = {
        { "", "1.0.22", false },          { "1.0.22", "1.0.22", false }, { "1.0.23", "1.0.22", true },
        { "1.0.21.9", "1.0.22", false },  { "1.1", "1.0.22", true },     { "2", "1.0.22", true },
        { "latest", "1.0.22", false },    { "1.0.1234567", "1.0.22", false }, { "1.0.23", "1.0.1234567", false },
        { "01.0.23", "1.0.22", true },    { "1.0.22", "1.0.22.1", false },
    };
    for (const auto& c : cases) {
        const auto copy = sonvale::minversion::updateCopy({ c.required, 0 }, c.running, 1'700'000'000, "en");
        EXPECT_EQ(copy.needed, c.needed) << c.required << " vs " << c.running;
        // When no update is needed the texts must be empty, so that a caller showing them by
        // mistake shows nothing.
        if (!copy.needed) {
            EXPECT_TRUE(copy.title.isEmpty() && copy.shortText.isEmpty() && !copy.deadline) << c.required;
        }
    }
}

TEST(UpdateCopy, TextsWithAndWithoutACutoff)
{
    // The time is passed in, so the result doesn't depend on the clock. One second later still
    // falls well inside 2023 in every time zone, which the check on the year below relies on.
    const long long now = 1'700'000'000;
    struct Case {
        long long cutoff;
        bool deadline;
    };
    // 0 means no cutoff. A cutoff counts as a deadline only while it lies ahead: now - 1 and now
    // itself give the plain wording, now + 1 the dated one.
    for (const auto& c : { Case { 0, false }, Case { now - 1, false }, Case { now, false }, Case { now + 1, true } }) {
        const auto copy = sonvale::minversion::updateCopy({ "1.0.23", c.cutoff }, "1.0.22", now, "en");
        ASSERT_TRUE(copy.needed);
        EXPECT_EQ(copy.deadline, c.deadline) << c.cutoff;
        EXPECT_EQ(copy.primaryLabel, "Update from sonvale.net");
        EXPECT_EQ(copy.secondaryLabel, "Later");
        if (c.deadline) {
            EXPECT_EQ(copy.title, "Update to keep using Remote");
            // Just the words before the date are compared, since the day's form may vary with the
            // time zone.
            EXPECT_TRUE(copy.detail.startsWith("This version (1.0.22) stops connecting to Remote on "));
            EXPECT_TRUE(copy.detail.contains("2023")) << copy.detail;
            EXPECT_TRUE(copy.shortText.startsWith("Update the plugin by ")) << copy.shortText;
        } else {
            EXPECT_EQ(copy.title, "Update to use Remote");
            EXPECT_EQ(copy.detail, "This version (1.0.22) is too old for Remote. Update from sonvale.net.");
            EXPECT_EQ(copy.shortText, "Update the plugin to use Remote");
        }
    }
}

TEST_F(EditorView, DontAskAgainStopsTheNextStopWithListenersAtOnce)
{
    // Set outright, so the test doesn't lean on the default for a setting it is about to change.
    sonvale::stopconfirm::setShouldAsk(true);
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    p.connectionState.store(SonvaleProcessor::streaming);
    p.listenerCount.store(2);
    view.tick();
    ASSERT_EQ(view.startButton.getButtonText(), "Stop streaming");
    view.startButtonClicked();
    ASSERT_TRUE(view.isStopConfirmOpen());
    auto* confirm = dynamic_cast<sonvale::ui::StopConfirmSheet*>(view.currentSheet()->getContent());
    ASSERT_NE(confirm, nullptr);
    // Sets the tick without notifying anyone, so confirm() has to read the box itself when it
    // stores the choice.
    confirm->tick.setToggleState(true, juce::dontSendNotification);
    confirm->confirm();
    EXPECT_EQ(view.startButton.getButtonText(), "Start streaming") << "the confirmed stop shows at once";
    EXPECT_FALSE(sonvale::stopconfirm::shouldAsk());
    // The first confirmed stop brings the heard-about question instead.
    ASSERT_NE(view.currentSheet(), nullptr);
    // Sheets are told apart by the content's component ID, which has to stay in step with the name
    // used here.
    EXPECT_EQ(view.currentSheet()->getContent()->getComponentID(), "heardAbout");
    view.closeSheet();

    p.connectionState.store(SonvaleProcessor::streaming);
    p.listenerCount.store(2);
    // Live with two listeners again, the case that opened the question before; this time the stop
    // goes straight through. The heard-about question stays away too, as it was already asked.
    view.startButtonClicked();
    EXPECT_FALSE(view.isStopConfirmOpen());
    EXPECT_EQ(view.currentSheet(), nullptr);
    p.connectionState.store(SonvaleProcessor::idle);
    p.listenerCount.store(0);
}

TEST_F(EditorView, HeardAboutIsAskedOnceAfterTheFirstLiveStopAndNeverWhileOptedOut)
{
    // Writes the switch to the settings file and saves at once, so the next press reads the new
    // value from there.
    auto setOptedOut = [](bool off) {
        sonvale::settingsfile::withFile(juce::File(), [off](sonvale::settingsfile::Settings& f) {
            f.setValue("sonvale.analytics.disabled", off);
            f.saveIfNeeded();
        });
    };
    // The sheet is tested for null first because a view without an open sheet returns null.
    auto heardAboutOpen = [](SonvaleView& v) {
        return v.currentSheet() != nullptr && v.currentSheet()->getContent()->getComponentID() == "heardAbout";
    };
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();

    // A stream still starting, without listeners: stopped, nothing asked.
    p.connectionState.store(SonvaleProcessor::starting);
    view.startButtonClicked();
    EXPECT_EQ(view.currentSheet(), nullptr);

    // Usage events off: never asked, and the flag stays unset.
    setOptedOut(true);
    p.connectionState.store(SonvaleProcessor::streaming);
    view.startButtonClicked();
    // This stop must not use up the one chance to ask: the same press is expected to bring the
    // question once events are back on.
    EXPECT_EQ(view.currentSheet(), nullptr);

    // Back on: the first live stop asks; an answer closes the question.
    setOptedOut(false);
    p.connectionState.store(SonvaleProcessor::streaming);
    view.startButtonClicked();
    ASSERT_TRUE(heardAboutOpen(view));
    auto* content = view.currentSheet()->getContent();
    EXPECT_EQ(content->getWidth(), 280);
    EXPECT_EQ(content->getHeight(), 352);
    auto* skip = content->findChildWithID("heard_skip");
    ASSERT_NE(skip, nullptr);
    // The skip button ends 12 px above the lower edge of the 352 px content, at 340, so the
    // answers above it all fit.
    EXPECT_EQ(skip->getBottom(), 352 - 12);
    auto* friendButton = dynamic_cast<juce::Button*>(content->findChildWithID("heard_friend"));
    ASSERT_NE(friendButton, nullptr);
    friendButton->onClick();
    EXPECT_FALSE(heardAboutOpen(view));

    // Asked once for this computer user: not again, not in another editor.
    p.connectionState.store(SonvaleProcessor::streaming);
    view.startButtonClicked();
    EXPECT_EQ(view.currentSheet(), nullptr);
    // A new processor and editor share no memory with the first pair, so the answer has to come
    // from what was stored for the user.
    SonvaleProcessor q;
    SonvaleEditor other(q);
    q.connectionState.store(SonvaleProcessor::streaming);
    other.getView()->startButtonClicked();
    EXPECT_EQ(other.getView()->currentSheet(), nullptr);
    p.connectionState.store(SonvaleProcessor::idle);
    q.connectionState.store(SonvaleProcessor::idle);
}

// A press's outcome is on screen at once: a busy host delays the timer's
// ticks, and a user who saw no change would press again.
TEST_F(EditorView, AStopPressShowsItsOutcomeWithoutWaitingForATick)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    p.connectionState.store(SonvaleProcessor::streaming);
    view.tick();
    ASSERT_EQ(view.startButton.getButtonText(), "Stop streaming");
    view.startButtonClicked(); // no listeners: stopped at once
    // Checked without a tick in between: the press both stops the stream and redraws the button.
    EXPECT_EQ(p.connectionState.load(), SonvaleProcessor::idle);
    EXPECT_EQ(view.startButton.getButtonText(), "Start streaming");
    // A first live stop brings up the heard-about question, so it is closed before the editor
    // goes.
    view.closeSheet();
}

// Two editors open at once share the first-use flags: each is read afresh
// and written alone, so one editor's answer is not lost to the other's copy.
TEST_F(EditorView, FirstUseFlagsAreSharedByEditorsOpenAtOnce)
{
    auto heardAboutOpen = [](SonvaleView& v) {
        return v.currentSheet() != nullptr && v.currentSheet()->getContent()->getComponentID() == "heardAbout";
    };
    SonvaleProcessor p, q;
    // Both are open before either question is asked, so the second can't simply have read the flag
    // at construction.
    SonvaleEditor first(p), second(q);
    p.connectionState.store(SonvaleProcessor::streaming);
    first.getView()->startButtonClicked();
    ASSERT_TRUE(heardAboutOpen(*first.getView()));
    q.connectionState.store(SonvaleProcessor::streaming);
    second.getView()->startButtonClicked();
    // The first editor's question is still open and unanswered here, so the flag has to be stored
    // when the question is shown, not when it is answered.
    EXPECT_FALSE(heardAboutOpen(*second.getView())) << "asked once for this computer user";

    // A separate PropertiesFile reads what is on disk, so the flags are checked as saved and not
    // as some editor remembers them.
    juce::PropertiesFile f(juce::File(juce::String((home.settingsFile().parent_path() / "Sonvale.xml").string())),
                           sonvale::settingsfile::options());
    EXPECT_TRUE(f.getBoolValue("heardAboutAsked", false));
    // Finding both flags shows that writing one didn't wipe out the other.
    EXPECT_TRUE(f.getBoolValue("firstOpenDone", false));
    first.getView()->closeSheet();
}

// Discovery is a Wi-Fi matter: a live Remote stream shows none of its texts,
// whatever the advertiser last reported.
TEST_F(EditorView, ARemoteStreamShowsNoDiscoveryText)
{
    // The Wi-Fi pass is the control: it proves the same failure does produce a text, so the empty
    // one in the Remote pass means something.
    for (const bool remote : { false, true }) {
        SCOPED_TRACE(remote ? "Remote" : "Wi-Fi");
        SonvaleProcessor p;
        // The mode is stored before the editor is built, so the view starts out in it.
        p.remoteMode.store(remote);
        SonvaleEditor editor(p);
        auto* controller = p.getController();
        ASSERT_NE(controller, nullptr);
        controller->setState(SonvaleProcessor::streaming);
        controller->setBonjour(true); // the advertiser's failure
        // empty() has to equal remote: a text on Wi-Fi, none on Remote. statusFacts() is asked
        // directly, without a tick.
        EXPECT_EQ(editor.getView()->statusFacts().discoveryText.empty(), remote);
        controller->setBonjour(false);
        controller->setState(SonvaleProcessor::idle);
    }
}
