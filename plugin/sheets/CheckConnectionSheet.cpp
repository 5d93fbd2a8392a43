/*
 * Shows the result of a connection check on one of two faces: a report with its rows, or a blocker
 * with its cause and numbered steps beside the same rows. setReport and setBlocker store their
 * data, fill and show or hide the child components, then run resized, whose layout depends on that
 * visibility. showsBlocker() picks the face throughout. The layout functions also leave the row
 * geometry in rowsLeft, rowsTop, rowsWidth and rowHeight for paint, which draws the dots, dividers
 * and glyphs around the labels. Button clicks go to the owner through callbacks.
 */
#include "plugin/sheets/CheckConnectionSheet.h"

#include "plugin/uikit/Palette.h"

#include <cmath>

namespace sonvale::ui {
namespace {

using sheetdetail::styleText;

juce::String str(const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); }

// The name is filled in after translation, so a translated text can place {DAW} anywhere. An empty
// name gives "Connect through DAW".
juce::String dawButtonText(const juce::String& dawName)
{
    return juce::translate("Connect through {DAW}").replace("{DAW}", dawName.isEmpty() ? "DAW" : dawName);
}

int ceilWidth(const juce::Font& f, const juce::String& text)
{
    return static_cast<int>(std::ceil(textWidth(f, text)));
}

void setButtonColours(juce::TextButton& b, juce::Colour background, juce::Colour text)
{
    b.setColour(juce::TextButton::buttonColourId, background);
    b.setColour(juce::TextButton::textColourOffId, text);
}

// A state other than the three tested is drawn in the neutral ash, and rowGlyph gives it the dash.
juce::Colour rowColour(checkconn::RowState state)
{
    if (state == checkconn::RowState::Ok)
        return Pal::Alive;
    if (state == checkconn::RowState::Warning)
        return Pal::Warn;
    return state == checkconn::RowState::Bad ? Pal::Heat : Pal::Ash;
}

// The tick, cross, exclamation mark or dash of a row's state, in its 12 x 12 box.
juce::Path rowGlyph(checkconn::RowState state)
{
    juce::Path p;
    if (state == checkconn::RowState::Ok) {
        p.startNewSubPath(2.4f, 6.3f);
        p.lineTo(4.8f, 8.7f);
        p.lineTo(9.6f, 3.3f);
    } else if (state == checkconn::RowState::Bad) {
        p.startNewSubPath(3.0f, 3.0f);
        p.lineTo(9.0f, 9.0f);
        p.startNewSubPath(9.0f, 3.0f);
        p.lineTo(3.0f, 9.0f);
    } else if (state == checkconn::RowState::Warning) {
        // On a pixel's centre, so its stroke is drawn whole at 1x and 2x.
        p.startNewSubPath(6.5f, 2.4f);
        p.lineTo(6.5f, 6.9f);
        // A line only 0.3 long: the round caps of paint's stroke turn it into the dot.
        p.startNewSubPath(6.5f, 9.3f);
        p.lineTo(6.5f, 9.6f);
    } else {
        p.startNewSubPath(3.3f, 6.0f);
        p.lineTo(8.7f, 6.0f);
    }
    return p;
}

// Runs a copy of the callback, so one that closes the sheet is safe.
template <typename F, typename... Args>
auto call(const F& callback, Args... args)
{
    // The arguments are taken by value too, so an action read from the sheet's blocker stays valid
    // if the callback deletes the sheet.
    auto copy = callback;
    return copy(args...);
}

} // namespace

CheckConnectionSheet::CheckConnectionSheet()
{
    styleText(titleLabel, TextRole::Title, Pal::Cream);
    titleLabel.setText(juce::translate("Check connection"), juce::dontSendNotification);

    styleText(headline, TextRole::Headline, Pal::Cream);
    headline.setFont(font(TextRole::Headline, SemiBold));
    headline.setJustificationType(juce::Justification::topLeft);
    headline.setMinimumHorizontalScale(1.0f);

    sheetdetail::styleWrapped(detail, TextRole::Label, Pal::Smoke);
    sheetdetail::styleWrapped(note, TextRole::Label, Pal::Smoke);

    styleText(checkedHeading, TextRole::Small, Pal::Ash);
    checkedHeading.setText(juce::translate("What was checked"), juce::dontSendNotification);
    styleText(fixHeading, TextRole::Small, Pal::Ash);
    fixHeading.setText(juce::translate("How to fix it"), juce::dontSendNotification);
    styleText(statusLabel, TextRole::Small, Pal::Ash);
    statusLabel.setJustificationType(juce::Justification::centredRight);
    statusLabel.setText(juce::translate("Checked just now"), juce::dontSendNotification);

    runAgainButton.setButtonText(juce::translate("Run again"));
    copyReportButton.setButtonText(juce::translate("Copy report"));
    openFirewallButton.setButtonText(juce::translate("Open firewall settings"));
    copyButton.setButtonText(juce::translate("Copy rule name"));
    dawButton.setButtonText(dawButtonText({}));
    for (auto* b : { &runAgainButton, &copyReportButton, &openFirewallButton, &actionButton, &copyButton,
                     &dawButton }) {
        b->setWantsKeyboardFocus(false);
        b->setMouseClickGrabsKeyboardFocus(false);
    }
    // The other two buttons change colour with the face, so applyButtonStyles sets them.
    for (auto* b : { &copyReportButton, &openFirewallButton, &copyButton, &dawButton })
        setButtonColours(*b, Pal::Elevated, Pal::Cream);
    applyButtonStyles();

    for (auto* c : std::initializer_list<juce::Component*> { &titleLabel, &headline, &detail, &runAgainButton,
                                                              &copyReportButton })
        addAndMakeVisible(c);
    // Added hidden, unlike the group above; setReport and setBlocker show them when their content
    // calls for it.
    for (auto* c : std::initializer_list<juce::Component*> { &checkedHeading, &fixHeading, &statusLabel, &note,
                                                              &openFirewallButton, &actionButton, &copyButton,
                                                              &dawButton })
        addChildComponent(c);

    actionButton.onClick = [this] {
        if (onAction)
            call(onAction, blocker.action);
    };
    runAgainButton.onClick = [this] {
        if (onRunAgain)
            call(onRunAgain);
    };
    copyReportButton.onClick = [this] {
        if (onCopyReport)
            call(onCopyReport);
    };
    openFirewallButton.onClick = [this] {
        if (onOpenFirewallSettings)
            call(onOpenFirewallSettings);
    };
    copyButton.onClick = [this] {
        if (onCopyBlockerText)
            call(onCopyBlockerText);
    };
    dawButton.onClick = [this] { dawClicked(); };

    // Last, since it triggers resized, which needs the labels and buttons set up.
    setSize(kWidth, kHeight);
}

CheckConnectionSheet::~CheckConnectionSheet() = default;

// Keeps one prominent cream button on view. With a blocker that has an action, the action button
// is the one and Run again steps back; otherwise Run again has the colour and the action button is
// hidden.
void CheckConnectionSheet::applyButtonStyles()
{
    setButtonColours(actionButton, Pal::Cream, Pal::Void);
    if (showsBlocker() && blocker.action != checkconn::BlockerAction::None)
        setButtonColours(runAgainButton, Pal::Elevated, Pal::Cream);
    else
        setButtonColours(runAgainButton, Pal::Cream, Pal::Void);
}

void CheckConnectionSheet::showReportTexts()
{
    headline.setText(str(report.title), juce::dontSendNotification);
    detail.setText(str(report.detail), juce::dontSendNotification);
    detail.setVisible(!report.detail.empty());
    openFirewallButton.setVisible(report.offerFirewallSettings);
}

// Stores a new report without leaving the current face: while a blocker is shown, its headline and
// detail stay, and the rows and the DAW offer are refreshed around them.
void CheckConnectionSheet::setReport(const checkconn::Report& r)
{
    report = r;
    if (!showsBlocker())
        showReportTexts();

    dawButton.setVisible(report.offerDawConnection);
    // Once dawClicked has saved and disabled the button, its text asks for a reload; this check
    // keeps a new report from overwriting that.
    if (dawButton.isEnabled())
        dawButton.setButtonText(dawButtonText(str(report.dawName)));

    const auto n = report.rows.size();
    // Labels are created as needed and reused. After a report of five rows, one of three hides the
    // last two instead of deleting them.
    while (rowNames.size() < n) {
        auto name = std::make_unique<juce::Label>();
        styleText(*name, TextRole::Body, Pal::Cream);
        auto value = std::make_unique<juce::Label>();
        styleText(*value, TextRole::Small, Pal::Smoke);
        value->setFont(monoFont(TextRole::Small, Regular));
        value->setJustificationType(juce::Justification::centredRight);
        addAndMakeVisible(*name);
        addAndMakeVisible(*value);
        rowNames.push_back(std::move(name));
        rowValues.push_back(std::move(value));
    }
    for (size_t i = 0; i < rowNames.size(); ++i) {
        const bool shown = i < n;
        rowNames[i]->setVisible(shown);
        rowValues[i]->setVisible(shown);
        if (!shown)
            continue;
        const auto& row = report.rows[i];
        rowNames[i]->setText(str(row.label), juce::dontSendNotification);
        rowValues[i]->setText(str(row.value), juce::dontSendNotification);
        const auto state = row.state;
        rowValues[i]->setColour(juce::Label::textColourId, state == checkconn::RowState::Bad       ? Pal::Heat
                                                           : state == checkconn::RowState::Warning ? Pal::Warn
                                                                                                   : Pal::Smoke);
    }

    if (showsBlocker()) {
        // Applies the blocker face again, which also left-aligns value labels just created. The
        // temporary copy avoids assigning `blocker` to itself inside setBlocker.
        setBlocker(checkconn::Blocker(blocker));
    } else {
        resized();
        repaint();
    }
}

// Switches to the blocker face, or back to the report face when showsBlocker() is false for the
// new value. On the way back the step count is 0, so every step is hidden and the report's texts
// are restored.
void CheckConnectionSheet::setBlocker(const checkconn::Blocker& b)
{
    blocker = b;
    const bool shown = showsBlocker();
    const auto steps = shown ? blocker.steps.size() : size_t { 0 };
    if (shown) {
        headline.setText(str(blocker.title), juce::dontSendNotification);
        // Cause and detail go on separate lines; if just one is present it stands alone, without
        // an empty line. layoutBlockerFace may later drop the cause.
        juce::String text;
        if (!blocker.cause.empty() && !blocker.detail.empty())
            text = str(blocker.cause) + "\n" + str(blocker.detail);
        else
            text = str(blocker.cause.empty() ? blocker.detail : blocker.cause);
        detail.setText(text, juce::dontSendNotification);
        detail.setVisible(text.isNotEmpty());

        while (stepTexts.size() < steps) {
            auto number = std::make_unique<juce::Label>();
            styleText(*number, TextRole::Small, Pal::Ash);
            number->setFont(monoFont(TextRole::Small, Regular));
            number->setJustificationType(juce::Justification::topLeft);
            auto stepText = std::make_unique<SpaceWrapLabel>();
            sheetdetail::styleWrapped(*stepText, TextRole::Label, Pal::Cream);
            addChildComponent(*number);
            addChildComponent(*stepText);
            stepNumbers.push_back(std::move(number));
            stepTexts.push_back(std::move(stepText));
        }
        note.setText(str(blocker.note), juce::dontSendNotification);
        actionButton.setButtonText(str(blocker.buttonLabel));
    }
    for (size_t i = 0; i < stepTexts.size(); ++i) {
        const bool visible = i < steps;
        if (visible) {
            stepNumbers[i]->setText(juce::String(static_cast<int>(i) + 1) + ".", juce::dontSendNotification);
            stepTexts[i]->setText(str(blocker.steps[i]), juce::dontSendNotification);
        }
        stepNumbers[i]->setVisible(visible);
        stepTexts[i]->setVisible(visible);
    }

    fixHeading.setVisible(shown && steps > 0);
    statusLabel.setVisible(shown);
    checkedHeading.setVisible(shown);
    note.setVisible(shown && !blocker.note.empty());
    actionButton.setVisible(shown && blocker.action != checkconn::BlockerAction::None);

    if (shown) {
        // The rule name wins over the program path when both are present, and the button text
        // follows that choice. With neither, the button is hidden.
        const bool hasRule = !blocker.ruleName.empty();
        copyButton.setVisible(hasRule || !blocker.programPath.empty());
        copyButton.setButtonText(hasRule ? juce::translate("Copy rule name") : juce::translate("Copy program path"));
        dawButton.setVisible(report.offerDawConnection);
        openFirewallButton.setVisible(false);
    } else {
        copyButton.setVisible(false);
        dawButton.setVisible(report.offerDawConnection);
        showReportTexts();
    }

    // On the blocker face a value sits under its name, so it is left-aligned; on the report face
    // it has a column at the right edge.
    const auto valueJustification = shown ? juce::Justification::topLeft : juce::Justification::centredRight;
    for (auto& value : rowValues)
        value->setJustificationType(valueJustification);

    applyButtonStyles();
    // Must follow the visibility changes above, because the layout gives hidden parts no space.
    resized();
    repaint();
}

// Keeps the last result readable during a run: the report headline is dimmed to 0.55, and
// "Checking..." appears only when there is no report yet. On the blocker face just the status text
// and the Run again button change.
void CheckConnectionSheet::setRunning(bool running)
{
    statusLabel.setText(running ? juce::translate("Running") : juce::translate("Checked just now"),
                        juce::dontSendNotification);
    runAgainButton.setEnabled(!running);
    if (!running) {
        headline.setAlpha(1.0f);
    } else if (!showsBlocker()) {
        if (!report.rows.empty() || !report.title.empty()) {
            headline.setAlpha(0.55f);
        } else {
            headline.setText(juce::translate("Checking..."), juce::dontSendNotification);
            detail.setVisible(false);
        }
    }
    repaint();
}

void CheckConnectionSheet::setCouldNotRun()
{
    // Whatever is shown is older than this attempt: it must not read as fresh.
    const auto text = juce::translate("The check couldn't run");
    statusLabel.setText(text, juce::dontSendNotification);
    runAgainButton.setEnabled(true);
    headline.setAlpha(1.0f);
    if (!showsBlocker())
        headline.setText(text, juce::dontSendNotification); // the report face has no status line
    // The new text can have another width, which may change the headline's height and whether the
    // status label fits beside the buttons.
    resized();
    repaint();
}

void CheckConnectionSheet::dawClicked()
{
    if (!onConnectThroughDaw)
        return;
    // The callback may delete the sheet. The SafePointer then becomes null, and no member may be
    // touched after that.
    juce::Component::SafePointer<CheckConnectionSheet> alive(this);
    const bool saved = call(onConnectThroughDaw);
    if (!saved || alive == nullptr)
        return;
    dawButton.setButtonText(juce::translate("Saved. Reload the project."));
    dawButton.setEnabled(false);
    resized();
}

void CheckConnectionSheet::resized()
{
    const int w = getWidth();
    titleLabel.setBounds(24, 20, w - 96, 26);
    if (showsBlocker())
        layoutBlockerFace(w);
    else
        layoutReportFace(w);
    layoutButtons(w);
}

void CheckConnectionSheet::layoutBlockerFace(int w)
{
    // The left column spans x 46 to 326 and the rows start at 350. paint draws the vertical rule
    // between them at 350 - 16 = 334.
    rowsLeft = 350;
    rowsWidth = w - 374;
    rowHeight = 36;

    const int h = juce::jlimit(20, 40, sheetdetail::wrappedHeight(headline.getText(), headline.getFont(), 280));
    headline.setBounds(46, 58, 280, h);
    const int headlineBottom = 58 + h;
    const int noteH = note.isVisible() ? spaceWrappedHeight(note.getText(), note.getFont(), 280) : 0;

    // A column that would reach the buttons drops the cause line.
    if (detail.isVisible() && !blocker.cause.empty()) {
        const int detailH = spaceWrappedHeight(detail.getText(), detail.getFont(), 280);
        // Adds up the column much as the placement code below does, so spacing changed there must
        // change here. A 20 high headline (bottom 78), a 45 high detail, a 30 high note, the
        // heading and two 15 high steps give 78 + 53 + 40 + 18 + 32 = 221, which keeps the cause.
        int total = headlineBottom + detailH + (detailH > 0 ? 8 : 0) + (noteH > 0 ? noteH + 10 : 2)
            + (fixHeading.isVisible() ? 18 : 0);
        bool first = true;
        for (auto& step : stepTexts) {
            if (!step->isVisible())
                continue;
            total += spaceWrappedHeight(step->getText(), step->getFont(), 266) + (first ? 0 : 2);
            first = false;
        }
        if (total >= 301) {
            // The dropped cause returns only when setBlocker writes the text again.
            detail.setText(str(blocker.detail), juce::dontSendNotification);
            detail.setVisible(!blocker.detail.empty());
        }
    }

    int y = headlineBottom + 2;
    if (detail.isVisible()) {
        detail.setBounds(46, y, 280, spaceWrappedHeight(detail.getText(), detail.getFont(), 280));
        y = detail.getBottom() + 8;
    } else {
        detail.setBounds({});
    }
    if (fixHeading.isVisible()) {
        fixHeading.setBounds(46, y, 280, 12);
        y = fixHeading.getBottom() + 4;
    } else {
        fixHeading.setBounds({});
    }
    bool first = true;
    for (size_t i = 0; i < stepTexts.size(); ++i) {
        auto& text = *stepTexts[i];
        if (!text.isVisible()) {
            text.setBounds({});
            stepNumbers[i]->setBounds({});
            continue;
        }
        // Steps are 2 apart; the first needs no gap because the heading's own spacing precedes it.
        const int t = first ? y : y + 2;
        first = false;
        stepNumbers[i]->setBounds(46, t + 1, 14, 14);
        text.setBounds(60, t, 266, spaceWrappedHeight(text.getText(), text.getFont(), 266));
        y = text.getBottom();
    }
    note.setBounds(note.isVisible() ? juce::Rectangle<int>(46, y + 8, 280, noteH) : juce::Rectangle<int>());

    checkedHeading.setBounds(350, 58, rowsWidth, 16);
    rowsTop = 82;
    for (int i = 0; i < rowCount(); ++i) {
        // The row with index 2 starts at 82 + 72 = 154, with its name at 157 and its value below
        // at 172.
        const int top = rowsTop + 36 * i;
        rowNames[static_cast<size_t>(i)]->setBounds(rowsLeft + 28, top + 3, rowsWidth - 28, 16);
        rowValues[static_cast<size_t>(i)]->setBounds(rowsLeft + 28, top + 18, rowsWidth - 28, 15);
    }
}

void CheckConnectionSheet::layoutReportFace(int w)
{
    rowsLeft = 24;
    rowsWidth = w - 48;
    rowHeight = 30;
    const int n = rowCount();

    const int h = juce::jlimit(20, 40, sheetdetail::wrappedHeight(headline.getText(), headline.getFont(), w - 70));
    headline.setBounds(46, 58, w - 70, h);
    int bottom = 58 + h;
    if (detail.isVisible()) {
        // Limits the detail so the rows can still end by 300. Five rows under a one-line headline
        // (bottom 78) leave 284 - 150 - 78 = 56; the detail then ends at 136 at most, and the rows
        // run from 150 to 300.
        const int room = std::max(0, 284 - 30 * n - bottom);
        detail.setBounds(46, bottom + 2, w - 70,
                         std::min(spaceWrappedHeight(detail.getText(), detail.getFont(), w - 70), room));
        bottom = detail.getBottom();
    } else {
        detail.setBounds({});
    }
    // Short text keeps the rows at a fixed 116. Longer text pushes them to 14 below it, but no
    // further than the start that lets them end at 300, or 116 if that is lower on the sheet.
    rowsTop = bottom < 102 ? 116 : std::min(std::max(116, 300 - 30 * n), bottom + 14);
    for (int i = 0; i < n; ++i) {
        const int y = rowsTop + 30 * i + 1;
        // Names end at 52 + w - 254 = w - 202, which is 8 short of the values at w - 194.
        rowValues[static_cast<size_t>(i)]->setBounds(w - 194, y, 170, 29);
        rowNames[static_cast<size_t>(i)]->setBounds(52, y, w - 254, 29);
    }
    for (auto* c : std::initializer_list<juce::Component*> { &fixHeading, &checkedHeading, &note })
        c->setBounds({});
}

void CheckConnectionSheet::layoutButtons(int w)
{
    struct Placed {
        juce::TextButton* button;
        int extra; // more padding for the two main buttons
    };
    std::vector<Placed> shown;
    // The order of this list is the order on screen from left to right.
    for (const auto& p : { Placed { &actionButton, 4 }, Placed { &runAgainButton, 4 },
                           Placed { &copyReportButton, 0 }, Placed { &copyButton, 0 },
                           Placed { &openFirewallButton, 0 }, Placed { &dawButton, 0 } })
        if (p.button->isVisible())
            shown.push_back(p);

    const auto buttonFont = font(TextRole::Body, SemiBold);
    const auto widthAt = [&](const Placed& p, int s) {
        // Padding per side shrinks as s grows but stops at 8. At s = 0 the main buttons get 18 and
        // the others 14; at s = 6 they get 12 and 8.
        return ceilWidth(buttonFont, p.button->getButtonText()) + 2 * std::max(8, 14 + p.extra - s);
    };
    const auto rowWidth = [&](int s) {
        int sum = 8 * std::max(0, static_cast<int>(shown.size()) - 1);
        for (const auto& p : shown)
            sum += widthAt(p, s);
        return sum;
    };
    const bool withBlocker = showsBlocker();
    const int statusW = withBlocker ? ceilWidth(statusLabel.getFont(), statusLabel.getText()) + 12 : 0;
    const int room = w - 48;
    // 10 doubles as "nothing fits yet". The first pass looks for the smallest step that leaves
    // room for the status text, the second gives that text up. If both fail, s stays 10 and every
    // button has the minimum padding of 8.
    int s = 10;
    for (int step = 0; step <= 9 && s == 10; ++step)
        if (rowWidth(step) + statusW <= room)
            s = step;
    for (int step = 0; step <= 9 && s == 10; ++step)
        if (rowWidth(step) <= room)
            s = step;

    int x = 24;
    for (const auto& p : shown) {
        const int bw = widthAt(p, s);
        p.button->setBounds(x, 312, bw, 34);
        x += bw + 8;
    }
    for (auto* b : { &actionButton, &runAgainButton, &copyReportButton, &copyButton, &openFirewallButton,
                     &dawButton })
        if (!b->isVisible())
            b->setBounds({});

    if (!withBlocker) {
        statusLabel.setBounds({});
        return;
    }
    // x is already 8 past the last button, and the label starts another 8 on, so its right edge
    // falls at x + 8 + (w - x - 32) = w - 24.
    const int statusRoom = std::max(0, w - x - 32);
    const bool fits = statusRoom >= ceilWidth(statusLabel.getFont(), statusLabel.getText()) + 4;
    // Decided again at each layout, so the status returns once there is room for it.
    statusLabel.setVisible(fits);
    statusLabel.setBounds(fits ? juce::Rectangle<int>(x + 8, 312, statusRoom, 34) : juce::Rectangle<int>());
}

void CheckConnectionSheet::paint(juce::Graphics& g)
{
    juce::Colour dot = Pal::Ash;
    if (showsBlocker()) {
        using enum checkconn::BlockerScope;
        // The scope alone decides the dot here; one that is neither Remote nor Guidance gets the
        // warning colour.
        dot = blocker.scope == Remote ? Pal::Heat : blocker.scope == Guidance ? Pal::Ash : Pal::Warn;
    } else {
        using enum checkconn::ReportStatus;
        switch (report.status) {
        case Working: dot = Pal::Alive; break;
        case FirewallBlocksHost:
        case AllIncomingBlocked:
        case PhoneFailedToConnect: dot = Pal::Warn; break;
        case ConnectionProblem: dot = Pal::Heat; break;
        case NotStreamingYet:
        case ReadyOnThisComputer:
        default: dot = Pal::Ash; break;
        }
    }
    g.setColour(dot);
    g.fillEllipse(24.0f, static_cast<float>(headline.getY() + 5), 10.0f, 10.0f);

    const int n = rowCount();
    if (n == 0)
        return;
    g.setColour(Pal::Soot);
    if (showsBlocker())
        g.fillRect(rowsLeft - 16, 58, 1, 242);
    // n rows need n + 1 dividers: one above each and one below the last.
    for (int i = 0; i <= n; ++i)
        g.fillRect(rowsLeft, rowsTop + i * rowHeight, rowsWidth, 1);

    const juce::PathStrokeType stroke(1.44f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    for (int i = 0; i < n; ++i) {
        const auto state = report.rows[static_cast<size_t>(i)].state;
        const auto c = rowColour(state);
        const float top = static_cast<float>(rowsTop + i * rowHeight);
        const float left = static_cast<float>(rowsLeft);
        g.setColour(c.withAlpha(0.16f));
        g.fillEllipse(left, top + 8.0f, 18.0f, 18.0f);
        g.setColour(c);
        // Centres the 12 x 12 glyph in the 18 wide disc: (18 - 12) / 2 = 3 from its left edge, and
        // 8 + 3 = 11 below the row's top.
        g.strokePath(rowGlyph(state), stroke, juce::AffineTransform::translation(left + 3.0f, top + 11.0f));
    }
}

} // namespace sonvale::ui
