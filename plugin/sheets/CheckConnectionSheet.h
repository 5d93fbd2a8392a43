#pragma once
// The Check connection sheet: one Report, and on top of it one Blocker. With
// no blocker (kind None) it shows the report face (dot, headline, detail, the
// checked rows across the full width); with one, the blocker face (headline,
// cause and detail, numbered steps and a note on the left, the rows as
// two-line entries on the right). Below both, one row of buttons, each shown
// only when it applies. It decides nothing: every button only calls the
// callback its owner set (an empty one is skipped).
// Thread: message.
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/uikit/TextWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace sonvale::ui {

class CheckConnectionSheet : public juce::Component {
public:
    static constexpr int kWidth = 560;
    static constexpr int kHeight = 368;

    CheckConnectionSheet();
    ~CheckConnectionSheet() override;

    std::function<void()> onRunAgain;
    std::function<void()> onCopyReport;
    std::function<void()> onOpenFirewallSettings;
    std::function<void()> onCopyBlockerText;
    // True when the switch was saved: the button then says so and stays disabled.
    std::function<bool()> onConnectThroughDaw;
    std::function<void(checkconn::BlockerAction)> onAction;

    // Copies of what was last shown.
    checkconn::Report report;
    checkconn::Blocker blocker;

    // Call setReport, then setBlocker, with each result (kind None: report face).
    void setReport(const checkconn::Report& r);
    void setBlocker(const checkconn::Blocker& b);
    void setRunning(bool running);
    // No check could start (no thread to be had, the module unloading).
    void setCouldNotRun();
    void applyButtonStyles();

    void paint(juce::Graphics& g) override;
    void resized() override;

    // The owner reads the shown blocker's texts when a copy button is
    // clicked and may relabel the copy buttons for a moment (then resized()).
    juce::TextButton runAgainButton;
    juce::TextButton copyReportButton;
    juce::TextButton openFirewallButton;
    juce::TextButton actionButton;
    juce::TextButton copyButton;
    juce::TextButton dawButton;

    // For tests: the children and the rows grid of the last layout.
    [[nodiscard]] const juce::Label& getTitleLabel() const { return titleLabel; }
    [[nodiscard]] const juce::Label& getHeadline() const { return headline; }
    [[nodiscard]] const juce::Label& getCheckedHeading() const { return checkedHeading; }
    [[nodiscard]] const juce::Label& getFixHeading() const { return fixHeading; }
    [[nodiscard]] const juce::Label& getStatusLabel() const { return statusLabel; }
    [[nodiscard]] const SpaceWrapLabel& getDetail() const { return detail; }
    [[nodiscard]] const SpaceWrapLabel& getNote() const { return note; }
    [[nodiscard]] int stepLabelCount() const { return static_cast<int>(stepTexts.size()); }
    [[nodiscard]] const juce::Label& getStepNumber(int i) const { return *stepNumbers[static_cast<size_t>(i)]; }
    [[nodiscard]] const SpaceWrapLabel& getStepText(int i) const { return *stepTexts[static_cast<size_t>(i)]; }
    [[nodiscard]] int rowLabelCount() const { return static_cast<int>(rowNames.size()); }
    [[nodiscard]] const juce::Label& getRowName(int i) const { return *rowNames[static_cast<size_t>(i)]; }
    [[nodiscard]] const juce::Label& getRowValue(int i) const { return *rowValues[static_cast<size_t>(i)]; }
    [[nodiscard]] int getRowsTop() const { return rowsTop; }
    [[nodiscard]] int getRowsLeft() const { return rowsLeft; }
    [[nodiscard]] int getRowsWidth() const { return rowsWidth; }
    [[nodiscard]] int getRowHeight() const { return rowHeight; }

private:
    [[nodiscard]] bool showsBlocker() const { return blocker.kind != checkconn::BlockerKind::None; }
    [[nodiscard]] int rowCount() const { return static_cast<int>(report.rows.size()); }
    void showReportTexts();
    void layoutBlockerFace(int w);
    void layoutReportFace(int w);
    void layoutButtons(int w);
    void dawClicked();

    juce::Label titleLabel;
    juce::Label headline;
    juce::Label checkedHeading;
    juce::Label fixHeading;
    juce::Label statusLabel;
    SpaceWrapLabel detail;
    SpaceWrapLabel note;
    std::vector<std::unique_ptr<juce::Label>> stepNumbers;
    std::vector<std::unique_ptr<SpaceWrapLabel>> stepTexts;
    std::vector<std::unique_ptr<juce::Label>> rowNames;
    std::vector<std::unique_ptr<juce::Label>> rowValues;
    int rowsTop = 116;
    int rowsLeft = 24;
    int rowsWidth = 512;
    int rowHeight = 30;
};

} // namespace sonvale::ui
