// The sheets: geometry from their texts, callbacks, pixels at 1x and 2x, and
// a sheet that closes itself from its own button (deleted later, from a
// posted message).
#include "tests/plugin/UiTestSupport.h"

#include "plugin/product/ProductSettings.h"
#include "plugin/sheets/AnnouncementSheet.h"
#include "plugin/sheets/AppInstallSheet.h"
#include "plugin/sheets/SettingsSheet.h"
#include "plugin/uikit/SheetHost.h"
#include "plugin/sheets/StateSheet.h"
#include "plugin/sheets/StopConfirmSheet.h"
#include "plugin/prefs/UiLanguage.h"

#include <cmath>

namespace sonvale::ui {
namespace {

using test::UiTest;

// Drains the message queue. Passing true makes the call return false once nothing is pending,
// which ends the loop; the cap of 100 stops a queue that keeps refilling itself from hanging the
// test.
void dispatchMessages()
{
    for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue(true); ++i) {
    }
}

// Rounds up, not to nearest, so a width of 61.2 counts as 62 and the text still fits its
// whole-pixel component.
int ceilW(const juce::Font& f, const juce::String& s) { return static_cast<int>(std::ceil(textWidth(f, s))); }

// Builds an event to hand straight to a component's mouseUp, with no real pointer involved. The
// point p is local to c and serves as both release and press position, so where p lies is what
// tells a click from a release outside.
juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> p)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    return juce::MouseEvent(source, p, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, juce::Time::getCurrentTime(), p,
                            juce::Time::getCurrentTime(), 1, false);
}

// Recomputes the sheet's width from the same fonts and labels, so the expectations hold whatever
// font metrics the machine has. Then checks the narrow layout and the two decisions.
TEST_F(UiTest, StopConfirmWidthLayoutAndDecisions)
{
    StopConfirmSheet sheet(1);
    EXPECT_EQ(sheet.count.getText(), "Connected listeners: 1");
    const auto bf = font(TextRole::Body, SemiBold);
    // The floors 52 and 94 apply to the button texts. Adding 32 to each gives 84 and 126, the
    // smallest button widths checked below, so 64 of the 160 goes to the two buttons and 96 to the
    // rest of the row.
    const int sum = std::max(ceilW(bf, "Cancel"), 52) + ceilW(font(TextRole::Headline), "Don't ask again")
                    + std::max(ceilW(bf, "Stop streaming"), 94) + 160;
    // The sum is clamped: 380 would give a 400 wide sheet, 560 would give 520.
    EXPECT_EQ(sheet.getWidth(), std::min(520, std::max(400, sum)));
    EXPECT_EQ(sheet.getHeight(), 200);
    // The button ends 24 from the sheet's right edge, so it has to move whenever its own needed
    // width changes.
    EXPECT_EQ(sheet.stopButton.getBounds(), juce::Rectangle<int>(sheet.getWidth() - 24 - sheet.stopNeededWidth(), 138,
                                                                 sheet.stopNeededWidth(), 34));
    EXPECT_EQ(sheet.cancelButton.getRight(), sheet.stopButton.getX() - 8);
    EXPECT_GE(sheet.stopNeededWidth(), 126);
    EXPECT_GE(sheet.cancelNeededWidth(), 84);
    // The tick is centred on the button row: 143 + 12 and 138 + 17 both come to 155.
    EXPECT_EQ(sheet.tick.getY(), 143); // room enough: 24 high
    EXPECT_EQ(sheet.tick.getHeight(), 24);
    sheet.setSize(300, 200); // too narrow for the tick text: level with the buttons
    EXPECT_EQ(sheet.tick.getY(), 138);
    EXPECT_EQ(sheet.tick.getHeight(), 34);
    EXPECT_FALSE(sheet.stopButton.getWantsKeyboardFocus());

    // Has to run before onConfirm is assigned below, as it covers the empty callback.
    sheet.confirm(); // nothing set: nothing happens
    int confirms = 0, cancels = 0;
    bool dontAsk = false;
    // The argument carries the state of the tick at the moment of the click.
    sheet.onConfirm = [&](bool d) { ++confirms, dontAsk = d; };
    sheet.onCancel = [&] { ++cancels; };
    // Set silently, so that only the button press below can cause a callback.
    sheet.tick.setToggleState(true, juce::dontSendNotification);
    // Calling onClick directly runs the handler at once, with no message to dispatch. The tests
    // that use triggerClick do need the queue.
    sheet.stopButton.onClick();
    EXPECT_EQ(confirms, 1);
    EXPECT_TRUE(dontAsk);
    sheet.cancelButton.onClick();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(confirms, 1);

    StopConfirmSheet wide(3);
    // The label grows to 200 characters after construction, so preferredWidth must measure the
    // button's current text and not a width stored earlier.
    wide.stopButton.setButtonText(juce::String::repeatedString("Stop ", 40));
    EXPECT_EQ(wide.preferredWidth(), 520); // never wider
}

TEST_F(UiTest, StopConfirmPixels)
{
    // Sample positions stay in the sheet's own units for both scales; the helpers are given the
    // scale along with the image.
    for (const float scale : { 1.0f, 2.0f }) {
        StopConfirmSheet sheet(2);
        const auto img = test::render(sheet, scale);
        EXPECT_TRUE(test::near(test::at(img, scale, 200, 124), Pal::Soot));       // the divider
        EXPECT_GT(test::countNear(img, scale, { 25, 27, 28, 25 }, Pal::Ash), 20); // the warning sign
        const auto stop = sheet.stopButton.getBounds();
        // Shrinking by 6 keeps the border and corners out. For a button 126 wide that leaves 114
        // by 22, or 2508 units, and the threshold is 1260: enough to prove a fill and still leave
        // room for the label.
        EXPECT_GT(test::countNear(img, scale, stop.reduced(6), Pal::Cream, 12), stop.getWidth() * 10);
        EXPECT_GT(test::countNear(img, scale, sheet.title.getBounds(), Pal::Cream), 20);
    }
}

// Starts with the shortest text to pin the minimum height, then uses a long one to check that the
// height follows the wrapped lines, and finally renders each icon.
TEST_F(UiTest, StateSheetHeightsButtonsAndIcons)
{
    StateSheet::Spec spec;
    spec.icon = StateSheet::Spec::Icon::Cloud;
    spec.iconColour = Pal::Warn;
    spec.title = "No network";
    spec.cause = "Short.";
    spec.primaryLabel = "Try again";
    StateSheet sheet(spec);
    // A one-word cause still gets 36, the floor for the cause's height. The sheet adds 156 to it,
    // hence 192 on the next line.
    EXPECT_EQ(sheet.causeHeight(), 36);
    EXPECT_EQ(sheet.getHeight(), 192); // the shortest sheet
    EXPECT_EQ(sheet.getWidth(), 480);
    EXPECT_FALSE(sheet.secondaryButton.isVisible());
    // The top of 132 is 192 - 60, the same anchor as after the resize below. The width is the
    // label's text plus 40.
    EXPECT_EQ(sheet.primaryButton.getBounds(),
              juce::Rectangle<int>(24, 132, ceilW(font(TextRole::Body, SemiBold), "Try again") + 40, 36));
    sheet.setSize(480, 300);
    EXPECT_EQ(sheet.primaryButton.getY(), 240); // anchored 60 above the bottom

    int primary = 0, secondary = 0, closes = 0;
    sheet.onPrimary = [&] { ++primary; };
    sheet.onSecondary = [&] { ++secondary; };
    sheet.onClose = [&] { ++closes; };
    sheet.secondary(); // hidden button, callback still runs
    sheet.primaryButton.onClick();
    sheet.closeButton.onClick();
    EXPECT_EQ(primary + secondary + closes, 3);

    spec.cause = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
                 "seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three twenty-four twenty-five";
    spec.secondaryLabel = "Later";
    StateSheet tall(spec);
    // Wraps the text here at 348 with the label's own font, so the expected height comes from a
    // real line count and not from a number tied to one font.
    const int lines = wrapAtSpaces(spec.cause, tall.cause.getFont(), 348.0f).size();
    // With fewer lines the text could fall under the floor of 36, where the formula below would
    // not apply.
    EXPECT_GE(lines, 3);
    // Rounds up once, after multiplying. Three lines of 17.5 make 52.5, so 53, plus 2 gives 55;
    // rounding each line first would give 56.
    EXPECT_EQ(tall.causeHeight(), static_cast<int>(std::ceil(lines * tall.cause.getFont().getHeight())) + 2);
    EXPECT_EQ(tall.getHeight(), tall.causeHeight() + 156);
    EXPECT_TRUE(tall.secondaryButton.isVisible());
    EXPECT_EQ(tall.secondaryButton.getX(), tall.primaryButton.getRight() + 8);

    for (const float scale : { 1.0f, 2.0f })
        for (const int icon : { 0, 1, 2 }) {
            // Depends on the enum's values being 0, 1 and 2. The number is streamed into the
            // checks below, so a failure names its icon.
            spec.icon = static_cast<StateSheet::Spec::Icon>(icon);
            spec.iconColour = spec.icon == StateSheet::Spec::Icon::Lock ? Pal::Heat : Pal::Warn;
            StateSheet s(spec);
            const auto img = test::render(s, scale);
            EXPECT_TRUE(test::near(test::at(img, scale, 30, 56), Pal::Well)) << icon;  // the tile
            // Samples the middle of the one-unit column at x = 24, where the tile's edge must
            // differ from the fill found at x = 30.
            EXPECT_TRUE(test::near(test::at(img, scale, 24.5f, 56), Pal::Soot, 10)) << icon;
            EXPECT_GT(test::countNear(img, scale, { 40, 40, 32, 32 }, spec.iconColour), 15) << icon;
        }
}

// Compares a plain sheet with one that has a severity, link and footnote, since each of these
// shifts the layout by a fixed amount.
TEST_F(UiTest, AnnouncementSheetGeometry)
{
    AnnouncementSheet::Spec spec;
    spec.title = "Sonvale 1.1";
    spec.body = "New: talkback.";
    AnnouncementSheet plain(spec, 360);
    EXPECT_EQ(plain.textX(), 16);
    EXPECT_EQ(plain.title.getX(), 16);
    // The title keeps 38 free on its right, which leaves 306 of the 360.
    EXPECT_EQ(plain.title.getWidth(), 360 - 16 - 38);
    EXPECT_FALSE(plain.linkButton.isVisible());
    // The button begins 10 left of the text column at 16, which makes up for the padding around
    // its label.
    EXPECT_EQ(plain.closeTextButton.getX(), 6); // its text starts at the body's edge
    EXPECT_EQ(plain.getHeight(), plain.titleHeight() + plain.bodyHeight() + 78);
    EXPECT_EQ(plain.closeTextButton.getY(), plain.getHeight() - 44);

    int links = 0, closes = 0;
    plain.onLink = [&] { ++links; };
    plain.onClose = [&] { ++closes; };
    // Unlike StateSheet::secondary, which runs its callback while the button is hidden, link does
    // nothing when the spec has no link label.
    plain.link(); // no link button: nothing
    EXPECT_EQ(links, 0);
    plain.xButton.onClick();
    plain.closeTextButton.onClick();
    EXPECT_EQ(closes, 2);

    spec.severity = AnnouncementSheet::Spec::Severity::Critical;
    spec.linkLabel = "Read more";
    spec.footnote = "4 March 2026";
    spec.body = {};
    AnnouncementSheet marked(spec, 360);
    // A severity moves the text column from 16 to 40, making room for the mark on the left.
    EXPECT_EQ(marked.textX(), 40);
    EXPECT_EQ(marked.bodyHeight(), 0);
    // An empty body also drops its 8 of spacing, so the fixed part is 70 where the plain sheet has
    // 78. The footnote adds 20.
    EXPECT_EQ(marked.getHeight(), marked.titleHeight() + 70 + 20);
    EXPECT_TRUE(marked.linkButton.isVisible());
    EXPECT_EQ(marked.linkButton.getX(), 16);
    EXPECT_EQ(marked.closeTextButton.getX(), marked.linkButton.getRight() + 8);
    // Callbacks belong to one sheet, so this one needs its own although both count into links.
    marked.onLink = [&] { ++links; };
    marked.link();
    EXPECT_EQ(links, 1);

    spec.title = juce::String::repeatedString("A long headline ", 8);
    spec.body = juce::String::repeatedString("Body text ", 30);
    AnnouncementSheet tall(spec, 360);
    EXPECT_GT(tall.titleHeight(), 40);
    EXPECT_EQ(tall.body.getY(), tall.titleHeight() + 22);
    // The title alone takes more than 40 and the body starts 22 below it, while the buttons stay
    // at 120 - 44 = 76, so little or nothing is left between them.
    tall.setSize(360, 120); // less than it wants: the body is cut, never negative
    EXPECT_GE(tall.body.getHeight(), 0);
    EXPECT_EQ(tall.linkButton.getY(), 120 - 44);

    for (const float scale : { 1.0f, 2.0f })
        for (const int kind : { 0, 1, 2 }) {
            spec.severity = static_cast<AnnouncementSheet::Spec::Severity>(kind);
            AnnouncementSheet s(spec, 360);
            const auto img = test::render(s, scale);
            const juce::Colour mark = kind == 2 ? Pal::Heat : Pal::Warn;
            // This strip lies left of the text column at 40. Kind 0 must leave it without the
            // mark's colour, so up to 5 stray pixels are tolerated and more than 5 count as a
            // mark.
            const int n = test::countNear(img, scale, { 16, 16, 16, 18 }, mark, 30);
            EXPECT_EQ(n > 5, kind != 0) << kind;
        }
}

// A title without spaces (Japanese) wraps with the kit's break finder, every
// line drawn up to its last character, and pushes the body and buttons down;
// the settings rows measure and paint the same way.
TEST_F(UiTest, JapaneseTitleAndSettingsRowsWrapInFull)
{
    AnnouncementSheet::Spec spec;
    spec.severity = AnnouncementSheet::Spec::Severity::Important;
    // Spelled as UTF-8 bytes, so the title does not depend on the character set the compiler
    // assumes for the source.
    spec.title = juce::String::fromUTF8("\xe6\x9c\x80\xe7\xb5\x82\xe3\x83\x9f\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9"
                                        "\xe3\x81\xae\xe3\x81\x8a\xe7\x9f\xa5\xe3\x82\x89\xe3\x81\x9b\xe3\x80\x82"
                                        "\xe6\x96\xb0\xe3\x81\x97\xe3\x81\x84\xe3\x83\x90\xe3\x83\xbc\xe3\x82\xb8"
                                        "\xe3\x83\xa7\xe3\x83\xb3\xe3\x81\x8c\xe5\x88\xa9\xe7\x94\xa8\xe5\x8f\xaf"
                                        "\xe8\x83\xbd\xe3\x81\xab\xe3\x81\xaa\xe3\x82\x8a\xe3\x81\xbe\xe3\x81\x97"
                                        "\xe3\x81\x9f"); // 最終ミックスのお知らせ。新しいバージョンが利用可能になりました
    spec.body = "Body";
    AnnouncementSheet sheet(spec, 300);
    const auto f = sheet.title.getFont();
    // Uses the width the label really got from the layout, so these lines are the ones the sheet
    // should have measured.
    const auto lines = wrapAtSpaces(spec.title, f, static_cast<float>(sheet.title.getWidth()));
    // Stops the test here if the title fits on one line, since nothing below would then exercise
    // wrapping.
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.joinIntoString({}), spec.title); // nothing lost
    EXPECT_EQ(sheet.titleHeight(), static_cast<int>(std::ceil(static_cast<float>(lines.size()) * f.getHeight())) + 2);
    EXPECT_EQ(sheet.title.getHeight(), sheet.titleHeight());
    EXPECT_EQ(sheet.body.getY(), sheet.titleHeight() + 22);
    EXPECT_EQ(sheet.getHeight(), sheet.titleHeight() + sheet.bodyHeight() + 78);
    for (const float scale : { 1.0f, 2.0f }) {
        const auto img = test::render(sheet, scale);
        for (int i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(i);
            // Rounds the product, not the line height, so errors don't add up. At 17.6 a line, row
            // 2 starts at 35, where rounding first would give 36.
            const int top = sheet.title.getY() + juce::roundToInt(static_cast<float>(i) * f.getHeight());
            const int end = sheet.title.getX() + juce::roundToInt(textWidth(f, lines[i]));
            // Ink at the line's start and at its last character.
            EXPECT_GT(test::countNear(img, scale, { sheet.title.getX(), top, 14, 15 }, Pal::Cream, 60), 3);
            // The box ends at the line's measured width, so a last character that was cut off or
            // replaced by an ellipsis should leave too little ink here.
            EXPECT_GT(test::countNear(img, scale, { end - 12, top, 12, 15 }, Pal::Cream, 60), 3);
        }
    }

    // Must come before the sheet is built, so that its labels are created and measured with the
    // Japanese texts.
    uilanguage::applyTag("ja");
    SettingsSheet::Model m;
    // An active stream is what makes recNote visible, and the loop below checks that label too.
    m.streamActive = true;
    SettingsSheet settings(m);
    for (auto* l : { &settings.recTitle, &settings.recDesc, &settings.recNote, &settings.stopTitle,
                     &settings.stopDesc, &settings.bounceDesc }) {
        SCOPED_TRACE(l->getText());
        // Height and width are checked separately: the label must be tall enough for its wrapped
        // lines, and no line may be wider than the label.
        EXPECT_GE(l->getHeight(), spaceWrappedHeight(l->getText(), l->getFont(), l->getWidth()));
        for (const auto& line : wrapAtSpaces(l->getText(), l->getFont(), static_cast<float>(l->getWidth())))
            EXPECT_LE(textWidth(l->getFont(), line), static_cast<float>(l->getWidth()));
    }
    EXPECT_GT(settings.recDesc.getHeight(), 20); // two lines: the description has no space to break at
    // Undoes the switch made above. The language is set outside any one sheet, and other tests
    // compare English labels.
    uilanguage::applyTag({});
}

TEST_F(UiTest, AppInstallSheetTilesQrAndLinks)
{
    AppInstallSheet sheet;
    EXPECT_EQ(sheet.getWidth(), 560);
    EXPECT_EQ(sheet.getHeight(), 320);
    EXPECT_TRUE(sheet.qr.getImage().isValid());
    EXPECT_EQ(sheet.qr.getBounds(), juce::Rectangle<int>(372, 70, 164, 164));
    EXPECT_LE(sheet.body.getHeight(), 98);
    const int b = sheet.body.getBottom();
    // The tiles follow the body 10 below its bottom edge, held between 124 and 166: a bottom of
    // 100 gives 124, 130 gives 140 and 160 gives 166. At the limit the tiles end at 250, still 12
    // above the close button.
    EXPECT_EQ(sheet.appStore.getY(), b < 114 ? 124 : (b < 156 ? b + 10 : 166));
    // The y is zeroed because it varies with the body's height, as checked above; x and size are
    // fixed.
    EXPECT_EQ(sheet.appStore.getBounds().withY(0), juce::Rectangle<int>(24, 0, 144, 84));
    EXPECT_EQ(sheet.googlePlay.getBounds().withY(0), juce::Rectangle<int>(180, 0, 144, 84));
    // In the tile's own coordinates. The logo is centred, 60 + 24 + 60 = 144, and its title starts
    // 4 below it.
    EXPECT_EQ(sheet.appStore.logoBounds(), juce::Rectangle<float>(60, 19, 24, 24));
    EXPECT_EQ(sheet.appStore.titleBounds(), juce::Rectangle<int>(4, 47, 136, 18));
    EXPECT_EQ(sheet.closeButton.getBounds(),
              juce::Rectangle<int>(24, 262, ceilW(font(TextRole::Body, SemiBold), sheet.closeButton.getButtonText()) + 56, 36));

    juce::StringArray opened;
    sheet.onOpenUrl = [&](const juce::String& url) { opened.add(url); };
    sheet.appStore.mouseUp(mouseAt(sheet.appStore, { 20, 20 }));
    sheet.googlePlay.mouseUp(mouseAt(sheet.googlePlay, { 20, 20 }));
    // x = 200 lies beyond the tile's width of 144, so the release is outside and must not open the
    // page.
    sheet.googlePlay.mouseUp(mouseAt(sheet.googlePlay, { 200, 20 })); // dragged out: nothing
    // Comparing the whole list checks the order and also that nothing extra was opened.
    EXPECT_EQ(opened, juce::StringArray({ product::kAppStorePage, product::kGooglePlayPage }));
    sheet.onOpenUrl = nullptr;
    sheet.appStore.mouseUp(mouseAt(sheet.appStore, { 20, 20 })); // cleared: nothing, no crash
    int closes = 0;
    sheet.onClose = [&] { ++closes; };
    sheet.closeButton.onClick();
    EXPECT_EQ(closes, 1);

    for (const float scale : { 1.0f, 2.0f }) {
        const auto img = test::render(sheet, scale);
        EXPECT_TRUE(test::near(test::at(img, scale, 374, 72), juce::Colours::white)); // the QR's quiet border
        // The area is the QR's bounds less 8 on each side, 164 - 16 = 148, so the white border is
        // not part of the count.
        EXPECT_GT(test::countNear(img, scale, { 380, 78, 148, 148 }, juce::Colours::black, 30), 2000);
        const auto tile = sheet.appStore.getBounds();
        EXPECT_TRUE(test::near(test::at(img, scale, tile.getX() + 10, tile.getY() + 40), Pal::Elevated));
        EXPECT_GT(test::countNear(img, scale, { tile.getX() + 60, tile.getY() + 19, 24, 24 }, Pal::Cream, 30), 40);
        EXPECT_GT(test::countNear(img, scale, { tile.getX() + 4, tile.getY() + 47, 136, 18 }, Pal::Cream, 60), 10);
    }
}

// Holds one label more than it has codes, on purpose: choosing index 3 is possible but has no
// language code to report.
SettingsSheet::Model languageModel()
{
    SettingsSheet::Model m;
    m.version = "1.0.22";
    m.languageCodes = { "auto", "en", "de" };
    m.languageLabels = { "Automatic (English)", "English", "Deutsch", "Extra" };
    m.languageTitle = "Language";
    return m;
}

TEST_F(UiTest, SettingsSheetLayout)
{
    SettingsSheet::Model m = languageModel();
    SettingsSheet sheet(m);
    EXPECT_EQ(sheet.getWidth(), 560);
    // extraHeight is what the sheet needs beyond its base of 360. Parts placed from the bottom
    // shift by it as well: the footer at 332 + extra stays 28 above the lower edge.
    EXPECT_EQ(sheet.getHeight(), 360 + sheet.extraHeight());
    EXPECT_EQ(sheet.title.getBounds(), juce::Rectangle<int>(24, 20, 464, 26));
    EXPECT_EQ(sheet.streamingHead.getText(), "STREAMING");
    EXPECT_EQ(sheet.recTitle.getY() >= 88, true);
    EXPECT_EQ(sheet.recSwitch.getBounds().withY(0), juce::Rectangle<int>(236, 0, 32, 18));
    EXPECT_TRUE(sheet.windowHead.isVisible());
    EXPECT_EQ(sheet.scaleTitle.getY(), 86);
    EXPECT_EQ(sheet.scale.getY(), sheet.scaleTitle.getBottom() + 6);
    EXPECT_EQ(sheet.languageTitle.getY(), sheet.scale.getBottom() + 8);
    EXPECT_EQ(sheet.language.getY(), sheet.languageTitle.getBottom() + 6);
    EXPECT_FALSE(sheet.languageNote.isVisible());
    EXPECT_EQ(sheet.footer.getText(), "Sonvale 1.0.22 | by Quillmark");
    EXPECT_EQ(sheet.appLink.getRight(), 536);
    EXPECT_EQ(sheet.siteLink.getRight(), sheet.appLink.getX() - 16);
    EXPECT_EQ(sheet.footer.getY(), 332 + sheet.extraHeight());
    EXPECT_FALSE(sheet.recNote.isVisible());

    const int height = sheet.getHeight();
    const auto below = sheet.bounce.getBounds();
    // Switches in both directions, as either of the two choices could be the one with the longer
    // text.
    sheet.bounce.choose(1);
    sheet.bounce.choose(0);
    sheet.bounce.choose(1);
    EXPECT_EQ(sheet.getHeight(), height); // switching never moves what lies below
    EXPECT_EQ(sheet.bounce.getBounds(), below);

    m.streamActive = true;
    SettingsSheet active(m);
    EXPECT_TRUE(active.recNote.isVisible());
    // The visible note pushes the stop row down, measured against the first sheet, which has no
    // active stream.
    EXPECT_GT(active.stopTitle.getY(), sheet.stopTitle.getY());

    // Resetting the model also clears the languages. With the scale switched off too, the window
    // column has no rows left, so its heading must go.
    m = {};
    m.showUiScale = false;
    SettingsSheet bare(m);
    EXPECT_FALSE(bare.windowHead.isVisible());
    EXPECT_FALSE(bare.scale.isVisible());
    EXPECT_FALSE(bare.language.isVisible());

    m = languageModel();
    m.showUiScale = false;
    m.languageNote = "Sonvale doesn't have this computer's language yet, so it shows English.";
    SettingsSheet languageOnly(m);
    // With the scale row hidden, the language row moves up into its place at 86.
    EXPECT_EQ(languageOnly.languageTitle.getY(), 86);
    EXPECT_TRUE(languageOnly.languageNote.isVisible());
}

// Collects all callbacks in one log, so the final comparison covers their order, their arguments
// and the absence of extra calls.
TEST_F(UiTest, SettingsSheetReportsEveryChange)
{
    SettingsSheet sheet(languageModel());
    juce::StringArray log;
    sheet.onAllowRecord = [&](bool b) { log.add("record " + juce::String(int(b))); };
    sheet.onAskBeforeStopping = [&](bool b) { log.add("ask " + juce::String(int(b))); };
    sheet.onBouncePreview = [&](bool b) { log.add("bounce " + juce::String(int(b))); };
    sheet.onUiScale = [&](int i) { log.add("scale " + juce::String(i)); };
    sheet.onLanguage = [&](const juce::String& c) { log.add("language " + c); };
    sheet.onGetApp = [&] { log.add("app"); };
    sheet.onOpenUrl = [&](const juce::String& u) { log.add("open " + u); };

    // Both switches start on, so one click each reports 0.
    sheet.recSwitch.triggerClick(); // the real click path, from a posted message
    sheet.stopSwitch.triggerClick();
    // The clicks are only queued until now. They must be dispatched before the direct calls below,
    // or they would be logged after them.
    dispatchMessages();
    sheet.bounce.choose(1);
    sheet.scale.choose(2);
    sheet.language.choose(2);
    sheet.language.choose(3); // outside languageCodes: no callback
    // This link reports through onGetApp and not onOpenUrl, so the log gets "app" and no address.
    sheet.appLink.mouseUp(mouseAt(sheet.appLink, { 2, 2 }));
    sheet.siteLink.mouseUp(mouseAt(sheet.siteLink, { 2, 2 }));
    juce::StringArray expected { "record 0", "ask 0", "bounce 1", "scale 2", "language de", "app" };
    expected.add(juce::String("open ") + product::kSiteRoot);
    EXPECT_EQ(log, expected);
    const auto& m = sheet.model();
    EXPECT_FALSE(m.allowRecording);
    EXPECT_FALSE(m.askBeforeStopping);
    EXPECT_TRUE(m.bouncePreview);
    EXPECT_EQ(m.uiScaleIndex, 2);
    // The index moves to 3 even though no callback ran: the model follows the choice, while
    // onLanguage needs a matching code.
    EXPECT_EQ(m.languageIndex, 3);
}

TEST_F(UiTest, SettingsSheetPixels)
{
    for (const float scale : { 1.0f, 2.0f }) {
        SettingsSheet sheet(languageModel());
        const auto img = test::render(sheet, scale);
        EXPECT_TRUE(test::near(test::at(img, scale, 300, 322 + sheet.extraHeight()), Pal::Soot)); // the footer rule
        EXPECT_GT(test::countNear(img, scale, sheet.title.getBounds(), Pal::Cream), 20);
        EXPECT_GT(test::countNear(img, scale, sheet.footer.getBounds(), Pal::Pipe, 8), 0); // the bar
        // The footer is painted in two colours: its text in Ash and the separator between the
        // parts in Pipe.
        EXPECT_GT(test::countNear(img, scale, sheet.footer.getBounds(), Pal::Ash, 16), 2);
    }
}

TEST_F(UiTest, SheetClosingItselfIsDeletedLater)
{
    // Declared before the host so that it is destroyed after it, as the host shows its sheets
    // inside this view.
    juce::Component view;
    view.setSize(640, 480);
    SheetHost host(view);
    auto sheet = std::make_unique<StopConfirmSheet>(2);
    // The raw pointer is taken before ownership moves to the host. It is valid only until the
    // sheet is deleted; after that, only the SafePointer may be asked.
    auto* raw = sheet.get();
    juce::Component::SafePointer<StopConfirmSheet> watch(raw);
    bool confirmed = false;
    raw->onConfirm = [&](bool) {
        confirmed = true;
        // Deleting the sheet at this point would destroy the button and the callback that are
        // still running, so close must only detach it and leave the deletion to a message.
        host.close(); // from inside the sheet's own button
        EXPECT_NE(watch.getComponent(), nullptr); // still alive while its callback runs
    };
    // The size is read through raw because the order of argument evaluation is not fixed, and
    // sheet might already have been emptied by the move.
    host.show(std::move(sheet), raw->getWidth(), raw->getHeight());
    EXPECT_EQ(view.getNumChildComponents(), 1);
    raw->stopButton.triggerClick();
    // One call covers both steps: the click is dispatched, its callback closes the sheet, and the
    // deletion posted by that runs in the same loop.
    dispatchMessages();
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(host.current(), nullptr);
    EXPECT_EQ(view.getNumChildComponents(), 0);
    EXPECT_EQ(watch.getComponent(), nullptr); // deleted by the posted message
    EXPECT_EQ(host.retiredCount(), 0u);

    // The overlay's own dismissal (Escape, outside click, its close button) and
    // closeEnclosingPopup from inside the content go the same way.
    auto app = std::make_unique<AppInstallSheet>();
    juce::Component::SafePointer<AppInstallSheet> appWatch(app.get());
    // Goes through the SafePointer, since app itself is empty once it has been moved into the
    // host.
    app->onClose = [&] { closeEnclosingPopup(*appWatch); };
    auto& overlay = host.show(std::move(app), 560, 320);
    juce::ignoreUnused(overlay);
    appWatch->closeButton.triggerClick();
    dispatchMessages();
    EXPECT_EQ(appWatch.getComponent(), nullptr);
    EXPECT_EQ(host.current(), nullptr);

    // An overlay the caller built (as the main view builds each of its
    // sheets) keeps its own dismissal and is deleted the same way.
    auto built = std::make_unique<SheetOverlay>(std::make_unique<StopConfirmSheet>(1), 400, 200);
    juce::Component::SafePointer<SheetOverlay> builtWatch(built.get());
    int dismissed = 0;
    // Set on the overlay before it is shown. The count below proves that the host neither replaces
    // this callback nor calls it again from close.
    built->onDismiss = [&] {
        ++dismissed;
        host.close();
    };
    host.show(std::move(built));
    EXPECT_EQ(host.current(), builtWatch.getComponent());
    // Called directly and not from a message, so the state between closing and deletion can be
    // seen: already out of the view, but still alive.
    host.current()->onDismiss();
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(view.getNumChildComponents(), 0);
    EXPECT_NE(builtWatch.getComponent(), nullptr) << "deleted after this event, not during it";
    dispatchMessages();
    EXPECT_EQ(builtWatch.getComponent(), nullptr);

    // A host gone before its posted deletion runs: the message does nothing.
    {
        // The inner scope destroys the host while its deletion message is still queued, so the
        // dispatch must come after the closing brace. The message then has to notice that the host
        // is gone and not touch it.
        SheetHost shortLived(view);
        shortLived.show(std::make_unique<StopConfirmSheet>(1), 400, 200);
        shortLived.close();
    }
    dispatchMessages();
}

} // namespace
} // namespace sonvale::ui
