// The Check connection sheet: both faces, running, the growing label lists,
// the button row and its squeeze, clicks, every blocker of the rules laid out
// in every shipped language, and pixels at 1x and 2x.
#include "tests/plugin/UiTestSupport.h"

#include "../checkconn/CheckFixtures.h"
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/CheckTranslation.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/sheets/CheckConnectionSheet.h"
#include "plugin/prefs/UiLanguage.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <tuple>

namespace sonvale::ui {
namespace {

using checkconn::Blocker;
using checkconn::Inputs;
using checkconn::Report;
using checkconn::Row;
using test::UiTest;

// Rows take the state values 0, 1 and 2 in a cycle, so rows 0 and 3 share a state. The title stays
// the same whatever the status, which means a test that varies the status has to look at the dot's
// colour and not at the headline. Zero rows gives a valid, empty list.
Report reportWith(int rows, const std::string& detail = {},
                  checkconn::ReportStatus status = checkconn::ReportStatus::ReadyOnThisComputer)
{
    Report r;
    r.status = status;
    r.title = "Ready on this computer";
    r.detail = detail;
    for (int i = 0; i < rows; ++i) // every row state in turn
        r.rows.push_back({ "Item " + std::to_string(i), "value " + std::to_string(i),
                           static_cast<checkconn::RowState>(i % 3) });
    return r;
}

// The note, scope, programPath and ruleName keep their defaults, and a test that needs one sets it
// on the returned copy. The button label is filled in even when the action is None, so tests can
// show that the action, not the label, decides whether the action button appears.
Blocker blockerWith(const std::string& cause, const std::string& detail,
                    checkconn::BlockerAction action = checkconn::BlockerAction::None)
{
    Blocker b;
    b.kind = checkconn::BlockerKind::MacBlocksAllIncoming;
    b.title = "macOS blocks all incoming connections";
    b.cause = cause;
    b.detail = detail;
    // Three steps, each short enough for one line of the 266 px step column. The layout test
    // relies on that when it expects steps 15 px high.
    b.steps = { "Open System Settings.", "Click Options...", "Come back here and click Run again." };
    b.buttonLabel = "Open Firewall settings";
    b.action = action;
    return b;
}

// Rounds up to whole pixels. Expected button widths are compared for equality, so a fraction lost
// here would put them one pixel off.
int ceilWidth(const juce::Font& f, const juce::String& s) { return static_cast<int>(std::ceil(textWidth(f, s))); }

class SheetTest : public UiTest {
protected:
    void SetUp() override { uilanguage::applyTag({}); }
    // Resetting after the test matters as much as before it. The next fixture constructs its sheet
    // member before its SetUp runs, so a language left over from this test would still be active
    // while that sheet is built.
    void TearDown() override { uilanguage::applyTag({}); }
    CheckConnectionSheet sheet;
};

TEST_F(SheetTest, BuiltWithTheReportFaceAndNoFocus)
{
    EXPECT_EQ(sheet.getBounds(), juce::Rectangle<int>(0, 0, 560, 368));
    EXPECT_EQ(sheet.getTitleLabel().getText(), "Check connection");
    EXPECT_EQ(sheet.getTitleLabel().getBounds(), juce::Rectangle<int>(24, 20, 464, 26));
    EXPECT_TRUE(sheet.getHeadline().isVisible());
    EXPECT_TRUE(sheet.runAgainButton.isVisible());
    EXPECT_TRUE(sheet.copyReportButton.isVisible());
    // The list type is spelled out because labels and buttons have different pointer types, and a
    // bare braced list could not settle on one common type.
    for (auto* c : std::initializer_list<const juce::Component*> {
             &sheet.getCheckedHeading(), &sheet.getFixHeading(), &sheet.getStatusLabel(), &sheet.getNote(),
             &sheet.openFirewallButton, &sheet.actionButton, &sheet.copyButton, &sheet.dawButton })
        EXPECT_FALSE(c->isVisible());
    EXPECT_EQ(sheet.dawButton.getButtonText(), "Connect through DAW");
    // Neither tabbing nor clicking may move the keyboard focus to one of the sheet's buttons.
    for (auto* b : { &sheet.runAgainButton, &sheet.copyReportButton, &sheet.openFirewallButton, &sheet.actionButton,
                     &sheet.copyButton, &sheet.dawButton }) {
        EXPECT_FALSE(b->getWantsKeyboardFocus());
        EXPECT_FALSE(b->getMouseClickGrabsKeyboardFocus());
    }
    EXPECT_EQ(sheet.getRowsTop(), 116);
    EXPECT_EQ(sheet.getRowsLeft(), 24);
    // 512 is the sheet's 560 less a margin of 24 on both sides. The button row is fitted into the
    // same width.
    EXPECT_EQ(sheet.getRowsWidth(), 512);
    EXPECT_EQ(sheet.getRowHeight(), 30);
}

TEST_F(SheetTest, RunningShowsCheckingThenDimsAnOldResult)
{
    // No report has been set yet, so there is no old result to keep on screen and the headline
    // itself says that a check is going on.
    sheet.setRunning(true);
    EXPECT_EQ(sheet.getHeadline().getText(), "Checking...");
    EXPECT_FALSE(sheet.getDetail().isVisible());
    EXPECT_FALSE(sheet.runAgainButton.isEnabled());
    EXPECT_EQ(sheet.getStatusLabel().getText(), "Running");

    // The result is handed over while the sheet still counts as running, and setRunning(false)
    // follows. What is checked afterwards is the settled state.
    sheet.setReport(reportWith(3, "Some detail"));
    sheet.setBlocker({});
    sheet.setRunning(false);
    EXPECT_EQ(sheet.getHeadline().getText(), "Ready on this computer");
    EXPECT_TRUE(sheet.getDetail().isVisible());
    EXPECT_TRUE(sheet.runAgainButton.isEnabled());
    EXPECT_EQ(sheet.getStatusLabel().getText(), "Checked just now");

    sheet.setRunning(true);
    EXPECT_EQ(sheet.getHeadline().getText(), "Ready on this computer");
    // The tolerance is needed because JUCE keeps a component's alpha in eight bits: 0.55 is stored
    // as 140 of 255 and reads back as about 0.549. Full alpha survives exactly, so the check after
    // the run can be strict.
    EXPECT_NEAR(sheet.getHeadline().getAlpha(), 0.55f, 0.005f);
    EXPECT_TRUE(sheet.getDetail().isVisible());
    sheet.setRunning(false);
    EXPECT_FLOAT_EQ(sheet.getHeadline().getAlpha(), 1.0f);

    // With a blocker shown, running changes only the status text and Run again.
    sheet.setBlocker(blockerWith("A", "B"));
    sheet.setRunning(true);
    EXPECT_FLOAT_EQ(sheet.getHeadline().getAlpha(), 1.0f);
    EXPECT_EQ(sheet.getHeadline().getText(), "macOS blocks all incoming connections");
    EXPECT_EQ(sheet.getStatusLabel().getText(), "Running");
}

TEST_F(SheetTest, CauseAndDetailAndTheShorteningThatDropsTheCause)
{
    sheet.setReport(reportWith(4));
    sheet.setBlocker(blockerWith("A", "B"));
    EXPECT_EQ(sheet.getDetail().getText(), "A\nB");
    // Two lines of 13 px plus 2 px make 28. The text starts at 80, 2 px under the headline, which
    // ends at 78.
    EXPECT_EQ(sheet.getDetail().getBounds(), juce::Rectangle<int>(46, 80, 280, 2 * 13 + 2));

    // When one of the two parts is empty, the newline that joins them has to go too, or the label
    // would show a blank line and be one line too high.
    for (const auto& [cause, detail, shown] : { std::tuple { "A", "", "A" }, std::tuple { "", "B", "B" } }) {
        sheet.setBlocker(blockerWith(cause, detail));
        EXPECT_EQ(sheet.getDetail().getText(), shown);
        EXPECT_TRUE(sheet.getDetail().isVisible());
    }
    // With nothing to say the label is hidden and also gets empty bounds, so it takes no height in
    // the column.
    sheet.setBlocker(blockerWith("", ""));
    EXPECT_FALSE(sheet.getDetail().isVisible());
    EXPECT_TRUE(sheet.getDetail().getBounds().isEmpty());

    // Four long steps and a note push the column to 301 px: the cause goes.
    auto b = blockerWith("A", "B");
    // The step has to be long enough to wrap, because it is the wrapped height of four such steps
    // plus the note that overfills the column. Shortening this text could let the column fit and
    // leave the cause in place.
    const std::string longStep = "Find the rule for your DAW in the long list of rules, right-click it and choose "
                                 "Disable Rule, then close the window.";
    b.steps = { longStep, longStep, longStep, longStep };
    b.note = "Greyed out, or no admin password? Ask whoever manages this PC to allow your DAW.";
    sheet.setBlocker(b);
    EXPECT_EQ(sheet.getDetail().getText(), "B");
    // The note survives the shortening. Of the texts checked here, the cause is the one given up.
    EXPECT_TRUE(sheet.getNote().isVisible());

    // The same column with an empty detail shows no detail at all.
    b.detail.clear();
    sheet.setBlocker(b);
    EXPECT_FALSE(sheet.getDetail().isVisible());
}

// Pins the two-column geometry. The left column runs from 46 to 326 and the rows from 350 to 536,
// which leaves 24 px between them and 24 px to the sheet's edge. Below the headline each position
// follows from the height of the part above it, so a change to one height moves everything under
// it.
TEST_F(SheetTest, BlockerFaceLayout)
{
    sheet.setReport(reportWith(3));
    auto b = blockerWith("Cause.", "Detail.", checkconn::BlockerAction::OpenFirewallSettings);
    b.note = "A note.";
    sheet.setBlocker(b);
    EXPECT_EQ(sheet.getRowsLeft(), 350);
    EXPECT_EQ(sheet.getRowsWidth(), 186);
    EXPECT_EQ(sheet.getRowHeight(), 36);
    EXPECT_EQ(sheet.getRowsTop(), 82);
    EXPECT_EQ(sheet.getHeadline().getBounds(), juce::Rectangle<int>(46, 58, 280, 20));
    EXPECT_EQ(sheet.getCheckedHeading().getBounds(), juce::Rectangle<int>(350, 58, 186, 16));
    EXPECT_TRUE(sheet.getFixHeading().isVisible());
    EXPECT_TRUE(sheet.getCheckedHeading().isVisible());

    // detail at 80, 28 high; heading 8 below; steps 4 below the heading, 2 apart.
    EXPECT_EQ(sheet.getDetail().getBounds(), juce::Rectangle<int>(46, 80, 280, 28));
    EXPECT_EQ(sheet.getFixHeading().getBounds(), juce::Rectangle<int>(46, 116, 280, 12));
    // The number is 14 px wide and ends at 60, exactly where the step text begins. It sits 1 px
    // lower than the text, at 133 against 132.
    EXPECT_EQ(sheet.getStepNumber(0).getBounds(), juce::Rectangle<int>(46, 133, 14, 14));
    EXPECT_EQ(sheet.getStepText(0).getBounds(), juce::Rectangle<int>(60, 132, 266, 15));
    // 132 + 15 + 2 = 149, and the third step follows at 166 by the same sum.
    EXPECT_EQ(sheet.getStepText(1).getBounds(), juce::Rectangle<int>(60, 149, 266, 15));
    EXPECT_EQ(sheet.getStepNumber(2).getText(), "3.");
    EXPECT_EQ(sheet.getStepText(2).getY(), 166);
    // The last step ends at 166 + 15 = 181, and the note starts 8 px below that.
    EXPECT_EQ(sheet.getNote().getBounds(), juce::Rectangle<int>(46, 189, 280, 15));

    for (int i = 0; i < 3; ++i) {
        // In the first row the name covers 85 to 101 and the value starts at 100, so the two
        // labels overlap by one pixel line. expectFits allows for exactly this. Both are indented
        // 28 px from the column's left edge, which leaves room for the state circle.
        EXPECT_EQ(sheet.getRowName(i).getBounds(), juce::Rectangle<int>(378, 82 + 36 * i + 3, 158, 16));
        EXPECT_EQ(sheet.getRowValue(i).getBounds(), juce::Rectangle<int>(378, 82 + 36 * i + 18, 158, 15));
        EXPECT_EQ(sheet.getRowValue(i).getJustificationType(), juce::Justification::topLeft);
    }

    // Back to the report face: values right-aligned, blocker-only parts hidden.
    sheet.setBlocker({});
    // The same value labels serve both faces, so their alignment has to be set again at each
    // switch. Otherwise the blocker face's top-left alignment would stay on in the report face.
    EXPECT_EQ(sheet.getRowValue(0).getJustificationType(), juce::Justification::centredRight);
    for (auto* c : std::initializer_list<const juce::Component*> {
             &sheet.getCheckedHeading(), &sheet.getFixHeading(), &sheet.getStatusLabel(), &sheet.getNote(),
             &sheet.actionButton, &sheet.copyButton, &sheet.getStepText(0), &sheet.getStepNumber(0) })
        EXPECT_FALSE(c->isVisible());
    EXPECT_EQ(sheet.getHeadline().getText(), "Ready on this computer");
}

// A report can arrive while a blocker is on show. The rows must then take the new data, but in the
// blocker face's positions and alignment, and the headline and detail must still be the blocker's.
TEST_F(SheetTest, ANewReportUnderABlockerKeepsTheBlockerFace)
{
    sheet.setReport(reportWith(2));
    sheet.setBlocker(blockerWith("A", "B", checkconn::BlockerAction::OpenFirewallSettings));
    sheet.setReport(reportWith(5));
    EXPECT_EQ(sheet.getHeadline().getText(), "macOS blocks all incoming connections");
    EXPECT_EQ(sheet.getDetail().getText(), "A\nB");
    // The fifth row exists only in the second report, so its label is laid out for the first time
    // here: 82 + 144 + 3 = 229.
    EXPECT_EQ(sheet.getRowName(4).getBounds().getY(), 82 + 36 * 4 + 3);
    EXPECT_EQ(sheet.getRowValue(4).getJustificationType(), juce::Justification::topLeft);
    EXPECT_TRUE(sheet.actionButton.isVisible());
}

TEST_F(SheetTest, CopyButtonAndActionButtonColours)
{
    // Reads fill and text colour together, so that one comparison settles whether a button has the
    // primary or the secondary look.
    const auto colours = [](const juce::TextButton& b) {
        return std::pair { b.findColour(juce::TextButton::buttonColourId),
                           b.findColour(juce::TextButton::textColourOffId) };
    };
    const std::pair primary { Pal::Cream, Pal::Void };
    const std::pair secondary { Pal::Elevated, Pal::Cream };

    // The primary look belongs to the action button when there is one, and otherwise to Run again.
    // The steps below move it from one to the other and back, which would show a colour that is
    // set once and never taken back.
    auto b = blockerWith("A", "B", checkconn::BlockerAction::None);
    sheet.setBlocker(b);
    EXPECT_FALSE(sheet.copyButton.isVisible());
    EXPECT_FALSE(sheet.actionButton.isVisible());
    EXPECT_EQ(colours(sheet.runAgainButton), primary);

    // A program path without a rule name makes the copy button offer the path.
    b.programPath = "/usr/bin/reaper";
    b.action = checkconn::BlockerAction::OpenHelpLink;
    sheet.setBlocker(b);
    EXPECT_TRUE(sheet.copyButton.isVisible());
    EXPECT_EQ(sheet.copyButton.getButtonText(), "Copy program path");
    EXPECT_TRUE(sheet.actionButton.isVisible());
    EXPECT_EQ(sheet.actionButton.getButtonText(), "Open Firewall settings");
    EXPECT_EQ(colours(sheet.actionButton), primary);
    EXPECT_EQ(colours(sheet.runAgainButton), secondary);
    EXPECT_EQ(colours(sheet.copyButton), secondary);
    EXPECT_EQ(colours(sheet.copyReportButton), secondary);

    // The path from the step above is still set, so this checks precedence: with both present, the
    // rule name wins.
    b.ruleName = "Block REAPER";
    sheet.setBlocker(b);
    EXPECT_EQ(sheet.copyButton.getButtonText(), "Copy rule name");

    sheet.setBlocker({});
    EXPECT_FALSE(sheet.copyButton.isVisible());
    EXPECT_EQ(colours(sheet.runAgainButton), primary);
}

// Checks how the detail and the rows share the height of the report face. A short detail leaves
// the rows at 116, a longer one pushes them down, and a detail that would run into them is cut.
// More rows leave less room for the detail.
TEST_F(SheetTest, ReportFaceRowsMoveUnderALongDetail)
{
    // The headline takes 20 px (bottom 78); each detail line is 13 px, plus 2.
    const auto withDetailLines = [&](int rows, int lines) {
        // The text starts with one line and the loop adds the rest from 1, so a count of 1 gives a
        // single line with no newline.
        std::string detail = "line";
        for (int i = 1; i < lines; ++i)
            detail += "\nline";
        sheet.setReport(reportWith(rows, detail));
        return sheet.getDetail().getBounds();
    };
    // Bottom 80 + 13 * 3 + 2 = 121: under 102 is passed, rows at max(116, 180) capped by 121 + 14.
    auto d = withDetailLines(4, 3);
    // The detail uses the full width here, 46 + 490 = 536, against 280 in the blocker face.
    EXPECT_EQ(d, juce::Rectangle<int>(46, 80, 490, 41));
    // The 180 is 300 less four rows of 30 px. It is the lowest start those rows may have, and the
    // smaller limit of 14 px under the detail, 135, decides.
    EXPECT_EQ(sheet.getRowsTop(), 135);
    // Bottom 134 (4 lines): rows at min(max(116, 180), 148) = 148.
    sheet.setReport(reportWith(4, "a\nb\nc\nd"));
    EXPECT_EQ(sheet.getDetail().getBottom(), 80 + 4 * 13 + 2);
    EXPECT_EQ(sheet.getRowsTop(), 148);
    // A detail ending above 102 leaves the rows at 116.
    d = withDetailLines(4, 1);
    // One line ends at 80 + 13 + 2 = 95, which is short of the 102 where the rows start to move.
    EXPECT_EQ(d.getBottom(), 95);
    EXPECT_EQ(sheet.getRowsTop(), 116);
    // Seven rows: no room for any detail, rows at 116.
    d = withDetailLines(7, 2);
    // The room formula used below goes negative for seven rows: 284 - 210 - 78 = -4. The height
    // then has to stop at zero.
    EXPECT_EQ(d.getHeight(), 0);
    EXPECT_EQ(sheet.getRowsTop(), 116);
    // A long detail is cut to the room above the rows: 284 - 90 - 78 = 116.
    d = withDetailLines(3, 20);
    // Twenty lines would want 262 px, so this detail is really cut and does not just happen to
    // fit.
    EXPECT_EQ(d.getHeight(), 116);
    // For three rows the lowest start is 300 - 90 = 210. The cut detail ends at 80 + 116 = 196,
    // and 196 + 14 is 210 as well, so both limits meet here.
    EXPECT_EQ(sheet.getRowsTop(), std::min(std::max(116, 210), d.getBottom() + 14));

    // An empty detail after a long one must bring the rows back to 116. Row 1 then starts at 146
    // and its labels at 147, one pixel lower, which keeps them off the hairline. The name ends at
    // 358 and the value starts at 366.
    sheet.setReport(reportWith(2));
    EXPECT_EQ(sheet.getRowValue(1).getBounds(), juce::Rectangle<int>(366, 147, 170, 29));
    EXPECT_EQ(sheet.getRowName(1).getBounds(), juce::Rectangle<int>(52, 147, 306, 29));
}

// Label lists grow to the largest count seen and do not shrink. Surplus labels are hidden, so the
// counts tell how many labels exist and not how many are shown.
TEST_F(SheetTest, RowLabelsGrowAndAreReused)
{
    sheet.setReport(reportWith(6));
    ASSERT_EQ(sheet.rowLabelCount(), 6);
    // The address is kept so that the test can tell a reused label from a new one with the same
    // content.
    const auto* sixth = &sheet.getRowName(5);
    sheet.setReport(reportWith(3));
    EXPECT_EQ(sheet.rowLabelCount(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(sheet.getRowName(i).isVisible(), i < 3) << i;
        EXPECT_EQ(sheet.getRowValue(i).isVisible(), i < 3) << i;
    }
    auto r = reportWith(6);
    // The sixth row had state 5 % 3 = 2 before it was hidden. Giving it new text and the Bad state
    // shows that a label coming back is filled in afresh, colour included.
    r.rows[5] = { "Sixth", "failed", checkconn::RowState::Bad };
    sheet.setReport(r);
    EXPECT_EQ(&sheet.getRowName(5), sixth);
    EXPECT_TRUE(sixth->isVisible());
    EXPECT_EQ(sixth->getText(), "Sixth");
    EXPECT_EQ(sheet.getRowValue(5).findColour(juce::Label::textColourId), Pal::Heat);
    EXPECT_EQ(sheet.getRowValue(3).findColour(juce::Label::textColourId), Pal::Smoke);

    // Steps grow the same way.
    auto b = blockerWith("A", "B");
    b.steps = { "1", "2", "3", "4", "5" };
    sheet.setBlocker(b);
    b.steps = { "1" };
    sheet.setBlocker(b);
    // Five step labels remain although one step is shown. Number and text are separate labels and
    // both have to be hidden for the unused steps.
    EXPECT_EQ(sheet.stepLabelCount(), 5);
    EXPECT_TRUE(sheet.getStepText(0).isVisible());
    EXPECT_FALSE(sheet.getStepText(1).isVisible());
    EXPECT_FALSE(sheet.getStepNumber(4).isVisible());
    // A blocker without steps also loses the heading above them, which would otherwise stand over
    // nothing.
    b.steps.clear();
    sheet.setBlocker(b);
    EXPECT_FALSE(sheet.getFixHeading().isVisible());
}

// Works out the expected button row independently and compares it with the sheet. The row is
// squeezed in whole steps of 1 px of padding per side, first trying to keep the status text and
// then without it.
TEST_F(SheetTest, ButtonRowOrderWidthsAndStatus)
{
    auto r = reportWith(2);
    r.offerDawConnection = true;
    r.dawName = "REAPER";
    sheet.setReport(r);
    auto b = blockerWith("A", "B", checkconn::BlockerAction::OpenFirewallSettings);
    b.ruleName = "R";
    sheet.setBlocker(b);
    EXPECT_EQ(sheet.dawButton.getButtonText(), "Connect through REAPER");
    // Six buttons do not fit at 560 with any padding: the smallest step that
    // fits the buttons alone, and the status text dropped.
    const auto f = font(TextRole::Body, SemiBold);
    const std::vector<juce::TextButton*> order { &sheet.actionButton, &sheet.runAgainButton,
                                                 &sheet.copyReportButton, &sheet.copyButton, &sheet.dawButton };
    // The row's width at squeeze step s. The first two buttons start from 18 px of padding per
    // side and the others from 14, and none goes below 8. At step 5 that gives 13 and 9, at step 9
    // it gives 9 and 8. The gaps between five buttons add 32.
    const auto total = [&](int s) {
        int sum = 8 * (static_cast<int>(order.size()) - 1);
        for (size_t i = 0; i < order.size(); ++i)
            sum += ceilWidth(f, order[i]->getButtonText()) + 2 * std::max(8, 14 + (i < 2 ? 4 : 0) - s);
        return sum;
    };
    const int statusW = ceilWidth(sheet.getStatusLabel().getFont(), "Checked just now") + 12;
    // Step 10 stands for no fit at all, with every padding at 8. The loops count down without
    // stopping, so the last step written is the smallest that fits, which keeps the most padding.
    int expected = 10;
    for (int s = 9; s >= 0; --s)
        if (total(s) + statusW <= 512)
            expected = s;
    // This second pass, which leaves the status text out, counts only when no step could fit the
    // buttons together with it.
    if (expected == 10)
        for (int s = 9; s >= 0; --s)
            if (total(s) <= 512)
                expected = s;
    int x = 24;
    for (size_t i = 0; i < order.size(); ++i) {
        // Repeats the padding rule from total for the chosen step. A change to the rule has to be
        // made in both places.
        const int p = std::max(8, 14 + (i < 2 ? 4 : 0) - expected);
        const int w = ceilWidth(f, order[i]->getButtonText()) + 2 * p;
        EXPECT_EQ(order[i]->getBounds(), juce::Rectangle<int>(x, 312, w, 34)) << i;
        x += w + 8;
    }
    // After the loop x already includes a gap of 8 behind the last button. The status starts
    // another 8 further on and must end 24 before the edge, so 32 is taken off. When the buttons
    // fill the row the result would be negative and is held at 0.
    const int room = std::max(0, 560 - x - 32);
    const bool statusShown = room >= ceilWidth(sheet.getStatusLabel().getFont(), "Checked just now") + 4;
    EXPECT_EQ(sheet.getStatusLabel().isVisible(), statusShown);
    if (statusShown) {
        EXPECT_EQ(sheet.getStatusLabel().getBounds(), juce::Rectangle<int>(x + 8, 312, room, 34));
    }
    // This button takes no slot in the row. The firewall settings are reached through the action
    // button here.
    EXPECT_TRUE(sheet.openFirewallButton.getBounds().isEmpty());

    // Two buttons: full padding, the status text to the right, ending 24 px from the edge.
    sheet.setReport(reportWith(2));
    sheet.setBlocker(blockerWith("A", "B", checkconn::BlockerAction::None));
    // 36 is twice the 18 px padding of the leading buttons, and 28 below is twice the 14 px of the
    // others.
    const int runW = ceilWidth(f, "Run again") + 36;
    const int copyW = ceilWidth(f, "Copy report") + 28;
    EXPECT_EQ(sheet.runAgainButton.getBounds(), juce::Rectangle<int>(24, 312, runW, 34));
    EXPECT_EQ(sheet.copyReportButton.getBounds(), juce::Rectangle<int>(32 + runW, 312, copyW, 34));
    EXPECT_TRUE(sheet.getStatusLabel().isVisible());
    EXPECT_EQ(sheet.getStatusLabel().getRight(), 536);
    // Each button is followed by a gap of 8, and the status text is set off by 8 more.
    EXPECT_EQ(sheet.getStatusLabel().getX(), 24 + runW + 8 + copyW + 8 + 8);

    // Without a blocker the status text has no place.
    sheet.setBlocker({});
    EXPECT_TRUE(sheet.getStatusLabel().getBounds().isEmpty());
}

TEST_F(SheetTest, NarrowSheetSqueezesPaddingAndDropsTheStatusFirst)
{
    sheet.setReport(reportWith(1));
    sheet.setBlocker(blockerWith("A", "B", checkconn::BlockerAction::OpenFirewallSettings));
    const auto f = font(TextRole::Body, SemiBold);
    const int a = ceilWidth(f, "Open Firewall settings"), r = ceilWidth(f, "Run again"),
              c = ceilWidth(f, "Copy report");
    const int statusW = ceilWidth(sheet.getStatusLabel().getFont(), "Checked just now") + 12;
    // The same width rule for three buttons: 16 for two gaps, four sides at the wider padding and
    // two at the narrower one. Until a floor is reached, each step saves 6 px.
    const auto rowAt = [&](int s) {
        return a + r + c + 16 + 4 * std::max(8, 18 - s) + 2 * std::max(8, 14 - s);
    };

    struct Case {
        int width;
        int step;
        bool status;
    };
    // The fit counts the status text as its width + 12, the placement wants
    // its width + 4 after a 16 px gap and a 24 px margin: 8 px more.
    const int w0 = rowAt(0) + statusW + 48;
    // Step 3 would need 6 px more than this width has, so the fit that counts the status ends at
    // step 4. The same 8 px are then missing when the text is placed, and it stays hidden.
    const int w4 = rowAt(4) + statusW + 48;
    // Here the buttons alone fit at step 3. Squeezing on to step 9 would free just 30 px, too
    // little for the status text, so the first pass finds nothing and the second one settles on 3
    // again.
    const int w3 = rowAt(3) + 48;
    for (const auto& k : { Case { w0 + 8, 0, true }, Case { w0, 0, false }, Case { w4, 4, false },
                           Case { w3, 3, false }, Case { 200, 10, false } }) {
        // setSize lays the sheet out before it returns, so the widths can be read straight away.
        // At 200 px no step up to 9 fits, and all paddings end at their floor of 8.
        sheet.setSize(k.width, 368);
        EXPECT_EQ(sheet.actionButton.getWidth(), a + 2 * std::max(8, 18 - k.step)) << k.width;
        EXPECT_EQ(sheet.runAgainButton.getWidth(), r + 2 * std::max(8, 18 - k.step)) << k.width;
        EXPECT_EQ(sheet.copyReportButton.getWidth(), c + 2 * std::max(8, 14 - k.step)) << k.width;
        EXPECT_EQ(sheet.getStatusLabel().isVisible(), k.status) << k.width;
        EXPECT_EQ(sheet.getStatusLabel().getBounds().isEmpty(), !k.status) << k.width;
        if (k.status) {
            EXPECT_EQ(sheet.getStatusLabel().getRight(), k.width - 24);
        }
    }
}

TEST_F(SheetTest, ClicksReachTheirCallbacks)
{
    // Nothing set: every click is skipped.
    for (auto* b : { &sheet.runAgainButton, &sheet.copyReportButton, &sheet.openFirewallButton, &sheet.actionButton,
                     &sheet.copyButton, &sheet.dawButton })
        b->onClick();

    // Two records are kept because the action callback carries a value, while the others are told
    // apart by name.
    std::vector<std::string> calls;
    std::vector<checkconn::BlockerAction> actions;
    // The callback captures this by reference, so the test can first refuse the save and later
    // accept it without setting a new callback.
    bool dawSaves = false;
    sheet.onRunAgain = [&] { calls.push_back("run"); };
    sheet.onCopyReport = [&] { calls.push_back("report"); };
    sheet.onOpenFirewallSettings = [&] { calls.push_back("firewall"); };
    sheet.onCopyBlockerText = [&] { calls.push_back("copy"); };
    sheet.onAction = [&](checkconn::BlockerAction a) { actions.push_back(a); };
    sheet.onConnectThroughDaw = [&] {
        calls.push_back("daw");
        return dawSaves;
    };
    sheet.setBlocker(blockerWith("A", "B", checkconn::BlockerAction::OpenWindowsSecurity));
    // The handlers are called directly, which works for hidden buttons too. This blocker has
    // nothing to copy, yet the copy handler still has to reach its callback.
    for (auto* b : { &sheet.runAgainButton, &sheet.copyReportButton, &sheet.openFirewallButton, &sheet.copyButton,
                     &sheet.actionButton })
        b->onClick();
    EXPECT_EQ(calls, (std::vector<std::string> { "run", "report", "firewall", "copy" }));
    // The callback receives the action of the blocker on show, so the owner of the sheet need not
    // remember which blocker it set.
    EXPECT_EQ(actions, std::vector<checkconn::BlockerAction> { checkconn::BlockerAction::OpenWindowsSecurity });

    auto r = reportWith(1);
    r.offerDawConnection = true;
    r.dawName = "Bitwig Studio";
    sheet.setReport(r);
    // When the callback returns false the button must stay as it was, so its bounds are kept to
    // compare text, state and place with those before the click.
    const auto before = sheet.dawButton.getBounds();
    sheet.dawButton.onClick();
    EXPECT_EQ(sheet.dawButton.getButtonText(), "Connect through Bitwig Studio");
    EXPECT_TRUE(sheet.dawButton.isEnabled());
    EXPECT_EQ(sheet.dawButton.getBounds(), before);

    dawSaves = true;
    // A return of true changes the text for good and disables the button. The new text is longer,
    // so the row has to be laid out again as well.
    sheet.dawButton.onClick();
    EXPECT_EQ(sheet.dawButton.getButtonText(), "Saved. Reload the project.");
    EXPECT_FALSE(sheet.dawButton.isEnabled());
    // Copy report has the same padding as this button, so its width less its own text gives that
    // padding at whatever squeeze step the row ended up with.
    EXPECT_EQ(sheet.dawButton.getWidth(), ceilWidth(font(TextRole::Body, SemiBold), "Saved. Reload the project.")
                                              + sheet.copyReportButton.getWidth()
                                              - ceilWidth(font(TextRole::Body, SemiBold), "Copy report"));
    // The same offer again must not turn the button back into an invitation, because the choice
    // has already been saved. Withdrawing the offer below still hides it.
    sheet.setReport(r);
    EXPECT_EQ(sheet.dawButton.getButtonText(), "Saved. Reload the project.");
    r.offerDawConnection = false;
    sheet.setReport(r);
    EXPECT_FALSE(sheet.dawButton.isVisible());
}

// A click may close the sheet from inside its own callback. After the callback returns, the click
// handler must not touch the sheet unless it first finds that it still exists.
TEST_F(SheetTest, ACallbackMayDestroyTheSheet)
{
    auto owned = std::make_unique<CheckConnectionSheet>();
    auto r = reportWith(1);
    r.offerDawConnection = true;
    owned->setReport(r);
    // Returning true is the harder case, because that answer normally makes the sheet change its
    // button and lay out the row. The lambda uses no capture after the reset, since the closure
    // may be destroyed along with the sheet that holds it.
    owned->onConnectThroughDaw = [&] {
        owned.reset();
        return true;
    };
    owned->dawButton.onClick();
    EXPECT_EQ(owned, nullptr);

    owned = std::make_unique<CheckConnectionSheet>();
    owned->onRunAgain = [&] { owned.reset(); };
    owned->runAgainButton.onClick();
    EXPECT_EQ(owned, nullptr);
}

// Fact sets that between them give every kind of blocker and the ready guidance.
std::vector<Inputs> blockerFacts()
{
    using checkconn::testing::liveRemote;
    using checkconn::testing::liveWifi;
    // Each function changes just the facts that make its case and leaves the rest of a working
    // Wi-Fi setup alone. The Linux cases set macosMajor to 0 together with the OS, so that no
    // macOS version is left in them.
    std::vector<std::function<void(Inputs&)>> wifi {
        [](Inputs& in) { in.os = checkconn::Os::Windows; in.windowsCause = checkconn::FirewallCause::BlockRule; in.blockRuleName = "REAPER (Block incoming)"; },
        [](Inputs& in) { in.os = checkconn::Os::Windows; in.windowsCause = checkconn::FirewallCause::BlockRule; },
        [](Inputs& in) { in.os = checkconn::Os::Windows; in.windowsCause = checkconn::FirewallCause::DefaultBlocks; in.networkProfile = "Public"; },
        [](Inputs& in) { in.os = checkconn::Os::MacOs; in.blockAllIncoming = true; in.macosMajor = 12; },
        [](Inputs& in) { in.os = checkconn::Os::MacOs; in.appBlocked = true; },
        [](Inputs& in) { in.os = checkconn::Os::MacOs; in.localNetworkDenied = true; },
        [](Inputs& in) { in.selfConnectWifi = checkconn::Tri::No; in.securityProduct = "Norton 360 Deluxe"; },
        [](Inputs& in) { in.os = checkconn::Os::Windows; in.selfConnectWifi = checkconn::Tri::No; },
        [](Inputs& in) { in.os = checkconn::Os::Windows; in.windowsCause = checkconn::FirewallCause::OtherPortsOnly; in.networkProfile = "Private"; },
        [](Inputs& in) { in.os = checkconn::Os::Windows; in.blockAllIncoming = true; },
        [](Inputs& in) { in.os = checkconn::Os::Windows; in.serviceInUse = true; in.serviceFirewallRules = checkconn::Tri::No; in.windowsCause = checkconn::FirewallCause::BlockRule; },
        [](Inputs& in) { in.phoneReports = 2; in.phoneReportAgeMs = 1000; },
        [](Inputs& in) { in.hostAppPath = "/Applications/REAPER.app/Contents/MacOS/REAPER"; },
        // Linux, avahi out of reach: the ready head names it, with a note below.
        [](Inputs& in) { in.os = checkconn::Os::Other; in.macosMajor = 0; in.advertised = checkconn::Tri::No; in.mdnsDaemonDown = true; in.mdnsBusUnreachable = true; in.twoNetworks = true; },
        // Linux, root: phones' mDNS queries dropped; then the firewall not read for them.
        [](Inputs& in) { in.os = checkconn::Os::Other; in.macosMajor = 0; in.incomingIpv4 = in.incomingIpv6 = checkconn::Incoming::Allowed; in.mdnsIncoming = checkconn::Incoming::Blocked; },
        [](Inputs& in) { in.os = checkconn::Os::Other; in.macosMajor = 0; in.mdnsIncoming = checkconn::Incoming::Undetermined; },
    };
    // The last two cases differ only in publicTcp: the relay cannot be reached while other hosts
    // can, and then nothing can be reached.
    std::vector<std::function<void(Inputs&)>> remote {
        [](Inputs& in) { in.os = checkconn::Os::Windows; in.relay.outboundBlocked = true; in.relay.outboundRuleName = "Block REAPER out"; },
        [](Inputs& in) { in.relay.socketOpen = false; in.relay.relayTcp = checkconn::Tri::No; in.relay.publicTcp = checkconn::Tri::Yes; },
        [](Inputs& in) { in.relay.socketOpen = false; in.relay.relayTcp = checkconn::Tri::No; in.relay.publicTcp = checkconn::Tri::No; },
    };
    std::vector<Inputs> sets;
    for (const auto& f : wifi) {
        // A fresh set of facts for each function, so no change carries over into the next case.
        auto in = liveWifi();
        f(in);
        sets.push_back(in);
    }
    for (const auto& f : remote) {
        auto in = liveRemote();
        f(in);
        sets.push_back(in);
    }
    return sets;
}

// The visible children of a laid-out sheet stay inside it and apart, and
// every text gets the room it needs (plain labels may squeeze to JUCE's 0.7
// before they cut a text short).
// The shown buttons' texts and bounds, for a failure message.
juce::String buttonRow(const std::vector<const juce::Component*>& shown)
{
    // Labels are left out. A button outside the sheet is usually pushed there by a long text
    // earlier in the row, so the message needs all the buttons and not just the one that failed.
    juce::String row;
    for (const auto* c : shown)
        if (const auto* b = dynamic_cast<const juce::Button*>(c))
            row << b->getButtonText() << " (" << b->getBounds().toString() << ") ";
    return row;
}

// Checks the sheet as it is laid out now, without changing it: children inside the sheet, no two
// overlapping, room for each label's text and each button's text, and nothing running down into
// the button row. Call it again after every change of face.
void expectFits(const CheckConnectionSheet& s, const juce::String& where)
{
    std::vector<const juce::Component*> shown;
    // A visible child with empty bounds draws nothing, so it can neither overlap nor cut off text
    // and is skipped.
    for (auto* c : s.getChildren())
        if (c->isVisible() && !c->getBounds().isEmpty())
            shown.push_back(c);
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto* asButton = dynamic_cast<const juce::Button*>(shown[i]);
        EXPECT_TRUE(s.getLocalBounds().contains(shown[i]->getBounds()))
            << where << ": " << shown[i]->getBounds().toString() << " "
            << (asButton != nullptr ? asButton->getButtonText() : juce::String()) << " | row: " << buttonRow(shown);
        for (size_t j = i + 1; j < shown.size(); ++j) {
            // A row's name and value labels share one pixel line by design.
            const auto both = shown[i]->getBounds().getIntersection(shown[j]->getBounds());
            // An overlap counts when it is more than 1 px in both directions, so a shared edge
            // line passes whatever its length.
            EXPECT_FALSE(both.getWidth() > 1 && both.getHeight() > 1)
                << where << ": " << shown[i]->getBounds().toString() << " and " << shown[j]->getBounds().toString();
        }
        const auto* label = dynamic_cast<const juce::Label*>(shown[i]);
        if (label != nullptr) {
            const auto f = label->getFont();
            const auto text = label->getText();
            const int w = label->getWidth();
            // The number of whole text lines the label is high enough for. A label lower than one
            // line still counts as having one, which sends it to the single-line check below.
            const int room = std::max(1, static_cast<int>(static_cast<float>(label->getHeight()) / f.getHeight()));
            const auto lines = wrapAtSpaces(text, f, static_cast<float>(w)).size();
            // Wrapped text: its lines, without the 2 px under them that a
            // report's detail may lose to the rows.
            if (dynamic_cast<const SpaceWrapLabel*>(label) != nullptr)
                EXPECT_LE(spaceWrappedHeight(text, f, w) - 2, label->getHeight()) << where << ": " << text;
            else if (room == 1)
                EXPECT_LE(textWidth(f, text) * std::max(0.7f, label->getMinimumHorizontalScale()),
                          static_cast<float>(w))
                    << where << ": " << text;
            else
                EXPECT_LE(lines, room) << where << ": " << text;
        }
        if (const auto* button = dynamic_cast<const juce::TextButton*>(shown[i])) {
            // 16 is the smallest padding, 8 px on both sides. A button narrower than this would
            // have been squeezed past the floor.
            EXPECT_GE(button->getWidth(), ceilWidth(font(TextRole::Body, SemiBold), button->getButtonText()) + 16) << where;
        }
    }
    // The left column and the rows end above the buttons.
    int bottom = 0;
    // Children that start at 312 are the button row itself. Those starting higher must not reach
    // into it.
    for (auto* c : shown)
        if (c->getY() < 312)
            bottom = std::max(bottom, c->getBottom());
    // The rows are counted by their full height and not by their labels, because the closing
    // hairline lies below the last label. Six rows in the blocker face end at 82 + 216 = 298.
    bottom = std::max(bottom, s.getRowsTop() + s.getRowHeight() * static_cast<int>(s.report.rows.size()));
    EXPECT_LE(bottom, 312) << where;
}

// Linux facts whose rows say what the phones of each family meet.
std::vector<std::pair<juce::String, checkconn::Inputs>> linuxFamilyFacts()
{
    using checkconn::Incoming;
    // All families get in and can find the stream. The cases below copy this and block or blank
    // out single answers, so each differs from it by what its name says.
    auto base = checkconn::testing::liveWifi();
    base.os = checkconn::Os::Other;
    base.macosMajor = 0;
    base.incomingIpv4 = base.incomingIpv6 = base.mdnsIpv4 = base.mdnsIpv6 = Incoming::Allowed;
    base.mdnsIncoming = Incoming::Allowed;
    // The order matters: the pixel test picks the first and the third entry by index. New cases
    // belong at the end.
    std::vector<std::pair<juce::String, checkconn::Inputs>> out;
    auto ipv6 = base; // IPv6 phones dropped, and their mDNS queries
    ipv6.incomingIpv6 = ipv6.mdnsIpv6 = Incoming::Blocked;
    // The combined mDNS answer is set by hand next to the two per family: Undetermined when they
    // disagree, Blocked when both are blocked. A new case has to keep the three consistent.
    ipv6.mdnsIncoming = Incoming::Undetermined;
    out.emplace_back("IPv6 dropped", ipv6);
    auto ipv4Mdns = base; // mDNS over IPv4 dropped
    ipv4Mdns.mdnsIpv4 = Incoming::Blocked;
    ipv4Mdns.mdnsIncoming = Incoming::Undetermined;
    out.emplace_back("mDNS over IPv4 dropped", ipv4Mdns);
    auto both = base; // every family's mDNS queries dropped
    both.mdnsIpv4 = both.mdnsIpv6 = both.mdnsIncoming = Incoming::Blocked;
    out.emplace_back("mDNS dropped", both);
    auto unknownMdns = base; // the firewall read, its answer to mDNS not
    unknownMdns.mdnsIpv4 = unknownMdns.mdnsIpv6 = unknownMdns.mdnsIncoming = Incoming::Undetermined;
    out.emplace_back("mDNS not known", unknownMdns);
    auto ipv4 = base; // IPv4 phones dropped, IPv6 ones not: the head says whom it speaks of
    ipv4.incoming = ipv4.incomingIpv4 = Incoming::Blocked;
    ipv4.ufwIsTheFix = true;
    out.emplace_back("IPv4 dropped", ipv4);
    // Starts from the case with mDNS unknown and not from the base, so neither the port nor the
    // mDNS queries have an answer here. firewallRulesRead sets it apart from a firewall that could
    // not be read.
    auto untold = unknownMdns; // the rules read, one of them not judged
    untold.incoming = untold.incomingIpv4 = untold.incomingIpv6 = Incoming::Undetermined;
    untold.firewallRulesRead = true;
    out.emplace_back("a rule not judged", untold);
    return out;
}

// Every blocker the rules make, and the report under it, in every shipped
// language.
TEST_F(SheetTest, EveryBlockerAndReportInEveryLanguageFitsWithoutOverlap)
{
    std::set<checkconn::BlockerKind> kinds;
    juce::StringArray tags = uilanguage::shippedTags();
    // The empty tag, reported as "en" in failure messages, goes first so that the default texts
    // are measured along with the translations.
    tags.insert(0, "");
    for (const auto& tag : tags) {
        // The language has to be switched before the translator is fetched and the sheets are
        // built, so that the report, the blocker and the sheet's own labels all speak the same
        // one.
        uilanguage::applyTag(tag);
        const auto tr = checkconn::uiTranslator();
        for (const auto& in : blockerFacts()) {
            auto b = checkconn::blocker(in, tr);
            // Some fact sets describe a working setup and give no blocker. The sheet then shows
            // the ready guidance in the same face, so that is measured instead.
            if (b.kind == checkconn::BlockerKind::None)
                b = checkconn::readyGuidance(in, tr);
            ASSERT_NE(b.kind, checkconn::BlockerKind::None);
            kinds.insert(b.kind);
            // A new sheet for each case, so no label carries text or size over from the case or
            // language before.
            CheckConnectionSheet s;
            s.setReport(checkconn::build(in, tr));
            s.setBlocker(b);
            // Puts the finished status text in the button row, which makes the row compete for
            // space as it does after a real run.
            s.setRunning(false);
            const auto where = (tag.isEmpty() ? juce::String("en") : tag) + " kind " + juce::String(static_cast<int>(b.kind));
            expectFits(s, where);
            // The same sheet and report in the other face, which also covers the way back from a
            // blocker.
            s.setBlocker({});
            expectFits(s, where + " report");
        }
        // Linux names no firewall blocker: the report, and the ready guidance
        // over it, for each family the firewall drops.
        for (const auto& [what, in] : linuxFamilyFacts()) {
            // Goes the other way round from the loop above: the report face is measured first,
            // then the blocker face on the same sheet.
            CheckConnectionSheet s;
            s.setReport(checkconn::build(in, tr));
            s.setRunning(false);
            const auto where = (tag.isEmpty() ? juce::String("en") : tag) + " " + what;
            expectFits(s, where);
            s.setBlocker(checkconn::readyGuidance(in, tr));
            expectFits(s, where + " guidance");
        }
    }
    // Kinds are gathered over all languages and counted once. The test fails when the rules stop
    // producing one of them, so the layout checks cannot quietly cover less. A new kind needs a
    // fact set above and a higher number here.
    EXPECT_EQ(kinds.size(), 14u);
}

// Pixels at 1x and 2x.
class SheetPixels : public SheetTest, public ::testing::WithParamInterface<float> {};

TEST_P(SheetPixels, ReportFace)
{
    const float scale = GetParam();
    // A one-line detail ends at 95 and leaves the rows at 116, which the fixed coordinates below
    // depend on. A longer one would move them.
    auto r = reportWith(3, "Short detail.", checkconn::ReportStatus::Working);
    // One row for each of three states, in the order of the tints further down.
    r.rows = { { "Answers on this computer", "yes", checkconn::RowState::Ok },
               { "Answers on Wi-Fi", "no", checkconn::RowState::Bad },
               { "Advertised", "-", checkconn::RowState::Neutral } };
    sheet.setReport(r);
    sheet.setBlocker({});
    const auto image = test::render(sheet, scale);
    using test::at;
    using test::near;

    // The dot, in the report's status colour, beside the headline.
    EXPECT_TRUE(near(at(image, scale, 29, 68), Pal::Alive));
    // Hairlines above each row and below the last one.
    for (int i = 0; i <= 3; ++i)
        EXPECT_TRUE(near(at(image, scale, 300, static_cast<float>(116 + 30 * i) + 0.25f), Pal::Soot)) << i;
    // The middle of the first row, to the right of its name: a row has no fill of its own.
    EXPECT_TRUE(near(at(image, scale, 300, 116 + 15), Pal::Void));
    // The state circles at 0.16 alpha, and each glyph in its own colour.
    const juce::Colour tints[] = { Pal::Alive, Pal::Heat, Pal::Ash };
    for (int i = 0; i < 3; ++i) {
        const int top = 116 + 30 * i;
        // The point lies inside the circle but half a pixel above the glyph's box, so it sees the
        // tint alone and no part of the glyph.
        EXPECT_TRUE(near(at(image, scale, 33, static_cast<float>(top) + 10.5f), Pal::Void.interpolatedWith(tints[i], 0.16f),
                         8))
            << i;
        const juce::Rectangle<int> glyph(27, top + 11, 12, 12);
        // At 1x the dash spans two pixel rows, each partly covered.
        EXPECT_GT(test::countNear(image, scale, glyph, tints[i], 60), 3 * scale) << i;
        for (int j = 0; j < 3; ++j)
            if (j != i) {
                // The tolerance is tighter than for the glyph's own colour. There, blended edge
                // pixels should count, while here they must not be taken for another state's
                // colour.
                EXPECT_EQ(test::countNear(image, scale, glyph, tints[j], 30), 0) << i << " " << j;
            }
    }
    // The bad row's value is drawn in Heat, the others are not.
    EXPECT_GT(test::countNear(image, scale, sheet.getRowValue(1).getBounds(), Pal::Heat, 40), 0);
    EXPECT_EQ(test::countNear(image, scale, sheet.getRowValue(0).getBounds(), Pal::Heat, 40), 0);
    // Run again is the primary button, Copy report the secondary one.
    const auto run = sheet.runAgainButton.getBounds();
    // Five pixels in from the left edge is less than the smallest padding of 8, so the sample hits
    // the button's fill and not its text.
    EXPECT_TRUE(near(at(image, scale, static_cast<float>(run.getX() + 5), static_cast<float>(run.getCentreY())), Pal::Cream));
    const auto copy = sheet.copyReportButton.getBounds();
    EXPECT_TRUE(near(at(image, scale, static_cast<float>(copy.getX() + 5), static_cast<float>(copy.getCentreY())),
                     Pal::Elevated));
    EXPECT_GT(test::countNear(image, scale, copy, Pal::Cream, 40), 10);
    // No divider on the report face.
    EXPECT_TRUE(near(at(image, scale, 334, 200), Pal::Void));
}

TEST_P(SheetPixels, ReportStatusAndBlockerScopeColourTheDot)
{
    const float scale = GetParam();
    using enum checkconn::ReportStatus;
    // The last entry is a value without a name in this list. It shows that an unexpected status
    // gives the neutral Ash dot.
    const std::pair<checkconn::ReportStatus, juce::Colour> statuses[] = {
        { NotStreamingYet, Pal::Ash },     { Working, Pal::Alive },
        { FirewallBlocksHost, Pal::Warn }, { AllIncomingBlocked, Pal::Warn },
        { ConnectionProblem, Pal::Heat },  { ReadyOnThisComputer, Pal::Ash },
        { PhoneFailedToConnect, Pal::Warn }, { static_cast<checkconn::ReportStatus>(9), Pal::Ash },
    };
    for (const auto& [status, colour] : statuses) {
        // No rows are needed for the dot. One sheet serves all the statuses, so each pass also
        // shows that a new status replaces the colour of the one before.
        sheet.setReport(reportWith(0, {}, status));
        sheet.setBlocker({});
        EXPECT_TRUE(test::near(test::at(test::render(sheet, scale), scale, 29, 68), colour))
            << static_cast<int>(status);
    }
    const std::pair<checkconn::BlockerScope, juce::Colour> scopes[] = {
        { checkconn::BlockerScope::WifiPath, Pal::Warn },
        { checkconn::BlockerScope::Remote, Pal::Heat },
        { checkconn::BlockerScope::Guidance, Pal::Ash },
    };
    // The report set last has the Ash dot, so Warn and Heat here can come only from the blocker's
    // scope, which takes over from the report's status.
    for (const auto& [blockerScope, colour] : scopes) {
        auto b = blockerWith("A", "B");
        b.scope = blockerScope;
        sheet.setBlocker(b);
        EXPECT_TRUE(test::near(test::at(test::render(sheet, scale), scale, 29, 68), colour))
            << static_cast<int>(blockerScope);
    }
}

TEST_P(SheetPixels, BlockerFace)
{
    const float scale = GetParam();
    sheet.setReport(reportWith(2));
    auto b = blockerWith("Cause.", "Detail.", checkconn::BlockerAction::OpenFirewallSettings);
    b.scope = checkconn::BlockerScope::Remote;
    sheet.setBlocker(b);
    const auto image = test::render(sheet, scale);
    using test::at;
    using test::near;

    EXPECT_TRUE(near(at(image, scale, 29, 68), Pal::Heat));
    // The divider between the columns, 242 px from the headline's top.
    EXPECT_TRUE(near(at(image, scale, 334.25f, 60), Pal::Soot));
    EXPECT_TRUE(near(at(image, scale, 334.25f, 299), Pal::Soot));
    EXPECT_TRUE(near(at(image, scale, 334.25f, 302), Pal::Void));
    // Rows 36 px apart in the right column.
    for (int i = 0; i <= 2; ++i)
        EXPECT_TRUE(near(at(image, scale, 500, static_cast<float>(82 + 36 * i) + 0.25f), Pal::Soot)) << i;
    // The hairlines start with the right column at 350. At 345, between the divider and the rows,
    // there must be nothing.
    EXPECT_TRUE(near(at(image, scale, 345, 82.25f), Pal::Void));
    // Step texts in Cream, numbers in Ash; the action button primary, Run again secondary.
    EXPECT_GT(test::countNear(image, scale, sheet.getStepText(0).getBounds(), Pal::Cream, 30), 5);
    EXPECT_GT(test::countNear(image, scale, sheet.getStepNumber(0).getBounds(), Pal::Ash, 30), 3);
    const auto action = sheet.actionButton.getBounds();
    EXPECT_TRUE(near(at(image, scale, static_cast<float>(action.getX() + 5), static_cast<float>(action.getCentreY())),
                     Pal::Cream));
    const auto run = sheet.runAgainButton.getBounds();
    EXPECT_TRUE(near(at(image, scale, static_cast<float>(run.getX() + 5), static_cast<float>(run.getCentreY())),
                     Pal::Elevated));
    // The status text sits to the right of the buttons.
    ASSERT_TRUE(sheet.getStatusLabel().isVisible());
    EXPECT_GT(test::countNear(image, scale, sheet.getStatusLabel().getBounds(), Pal::Ash, 30), 5);
}

// Linux, root, in English and Japanese: the firewall drops phones dialling
// IPv6 and their mDNS queries over IPv6, while IPv4 phones get in and find
// the stream. Both rows warn, value and glyph in Warn, none in Heat; with
// every family's mDNS queries dropped that row fails, in Heat. The port row
// passes.
TEST_P(SheetPixels, FirewallRowsOfOneFamilyWarnAndOfEveryFamilyFail)
{
    const float scale = GetParam();
    // Kept in a local variable because the two references below point into it. Taken from the
    // returned temporary directly, they would dangle.
    const auto facts = linuxFamilyFacts();
    const auto& oneFamily = facts[0].second;
    const auto& mdnsDropped = facts[2].second;
    for (const char* tag : {"", "ja"}) {
        uilanguage::applyTag(tag);
        auto report = checkconn::build(oneFamily, checkconn::uiTranslator());
        // Rows are addressed by index from here on, so a report of another length has to stop the
        // test before it reads past the end.
        ASSERT_EQ(report.rows.size(), 5u);
        sheet.setReport(report);
        sheet.setBlocker({});
        sheet.setRunning(false);
        auto image = test::render(sheet, scale);
        // The two rows that one blocked family affects. Row 2 lies between them and is checked
        // further down to show neither warning nor failure colour.
        for (const int row : {1, 3}) {
            const auto& r = report.rows[static_cast<std::size_t>(row)];
            EXPECT_EQ(r.state, checkconn::RowState::Warning) << tag << row;
            EXPECT_GT(test::countNear(image, scale, sheet.getRowValue(row).getBounds(), Pal::Warn, 40), 10 * scale)
                << tag << " row " << row << ": " << r.value;
            EXPECT_EQ(test::countNear(image, scale, sheet.getRowValue(row).getBounds(), Pal::Heat, 40), 0) << tag << row;
            // The glyph: an exclamation mark in Warn inside its tinted disc.
            const auto top = static_cast<float>(sheet.getRowsTop() + sheet.getRowHeight() * row);
            // In the report face this is the same 12 px box, from x 27, that the ReportFace test
            // looks at.
            const juce::Rectangle<int> glyph(sheet.getRowsLeft() + 3, static_cast<int>(top) + 11, 12, 12);
            EXPECT_GT(test::countNear(image, scale, glyph, Pal::Warn, 40), 2 * scale) << tag << row;
        }
        EXPECT_EQ(test::countNear(image, scale, sheet.getRowValue(2).getBounds(), Pal::Heat, 40), 0) << tag;
        EXPECT_EQ(test::countNear(image, scale, sheet.getRowValue(2).getBounds(), Pal::Warn, 40), 0) << tag;

        // Every family's mDNS queries dropped: that row fails.
        report = checkconn::build(mdnsDropped, checkconn::uiTranslator());
        EXPECT_EQ(report.rows[3].state, checkconn::RowState::Bad) << tag;
        sheet.setReport(report);
        const auto failed = test::render(sheet, scale);
        EXPECT_GT(test::countNear(failed, scale, sheet.getRowValue(3).getBounds(), Pal::Heat, 40), 10 * scale)
            << tag << ": " << report.rows[3].value;
        // Puts the first report back and renders it again, so the picture saved below shows the
        // warnings and not the failed row.
        sheet.setReport(checkconn::build(oneFamily, checkconn::uiTranslator()));
        image = test::render(sheet, scale);
        // Pictures are written only when this variable names a folder. Nothing is asserted about
        // them, so an ordinary run leaves no files behind.
        if (const char* shots = std::getenv("SONVALE_SHOTS")) {
            juce::File file(juce::String(shots) + "/check-linux-firewall-" + (*tag ? tag : "en") + "-"
                            + juce::String(static_cast<int>(scale)) + "x.png");
            // A JUCE file stream appends to an existing file, so an old picture has to be deleted
            // first or the new one would end up behind it.
            file.deleteFile();
            juce::FileOutputStream out(file);
            juce::PNGImageFormat().writeImageToStream(image, out);
        }
    }
}

// Runs each pixel test twice, at 1x and at 2x. Coordinates in the tests are in sheet pixels and
// the helpers take the scale, while pixel counts that grow with it are multiplied by it.
INSTANTIATE_TEST_SUITE_P(Scales, SheetPixels, ::testing::Values(1.0f, 2.0f));

} // namespace
} // namespace sonvale::ui
