/*
 * Lays out a confirmation whose width follows its translated button labels. The constructor sets
 * the texts first, then takes preferredWidth, and the size change runs resized, which places the
 * buttons from the right and gives the tick box what is left. The clicks and the host's keys meet
 * in confirm and cancel, which report to the owner.
 */
#include "plugin/sheets/StopConfirmSheet.h"

#include "plugin/uikit/Palette.h"

#include <cmath>

namespace sonvale::ui {
namespace {

int ceilWidth(const juce::Font& f, const juce::String& s) { return static_cast<int>(std::ceil(textWidth(f, s))); }

// A focused JUCE button takes Return as its own click, so a focused Cancel would answer a key that
// the host maps to confirm(). Without focus the key stays with the host.
void noFocus(juce::Component& c)
{
    c.setWantsKeyboardFocus(false);
    c.setMouseClickGrabsKeyboardFocus(false);
}

} // namespace

StopConfirmSheet::StopConfirmSheet(int listenerCount)
{
    title.setText(juce::translate("Stop streaming?"), juce::dontSendNotification);
    // The number goes in after translation, so a translated text can place %d where its grammar
    // needs it.
    count.setText(juce::translate("Connected listeners: %d").replace("%d", juce::String(listenerCount)),
                  juce::dontSendNotification);
    note.setText(juce::translate("Stopping will disconnect them."), juce::dontSendNotification);
    sheetdetail::styleText(title, TextRole::Title, Pal::Cream);
    sheetdetail::styleText(count, TextRole::Body, Pal::Smoke);
    sheetdetail::styleText(note, TextRole::Body, Pal::Smoke);

    tick.setButtonText(juce::translate("Don't ask again"));
    tick.setColour(juce::ToggleButton::textColourId, Pal::Smoke);
    tick.setColour(juce::ToggleButton::tickColourId, Pal::Cream);
    tick.setColour(juce::ToggleButton::tickDisabledColourId, Pal::Ash);

    cancelButton.setButtonText(juce::translate("Cancel"));
    cancelButton.setColour(juce::TextButton::buttonColourId, Pal::Elevated);
    cancelButton.setColour(juce::TextButton::textColourOffId, Pal::Cream);
    stopButton.setButtonText(juce::translate("Stop streaming"));
    stopButton.setColour(juce::TextButton::buttonColourId, Pal::Cream);
    stopButton.setColour(juce::TextButton::textColourOffId, Pal::Void);
    for (auto* c : std::initializer_list<juce::Component*> { &title, &count, &note, &tick, &cancelButton, &stopButton })
        addAndMakeVisible(*c);
    for (auto* b : std::initializer_list<juce::Component*> { &tick, &cancelButton, &stopButton })
        noFocus(*b);
    stopButton.onClick = [this] { confirm(); };
    cancelButton.onClick = [this] { cancel(); };
    setSize(preferredWidth(), 200);
}

StopConfirmSheet::~StopConfirmSheet() = default;

int StopConfirmSheet::stopNeededWidth() const
{
    return std::max(ceilWidth(font(TextRole::Body, SemiBold), stopButton.getButtonText()), 94) + 32;
}

int StopConfirmSheet::cancelNeededWidth() const
{
    return std::max(ceilWidth(font(TextRole::Body, SemiBold), cancelButton.getButtonText()), 52) + 32;
}

int StopConfirmSheet::tickNeededWidth() const { return ceilWidth(font(TextRole::Headline, Regular), tick.getButtonText()) + 28; }

// The 160 is what resized spends besides the three label widths: 24 right margin, 32 + 32 button
// padding, 8 between the buttons, 36 around the tick box and 28 for its mark. With labels of 52,
// 120 and 94 the sheet is 426 wide and the tick box gets 148, just what tickNeededWidth asks.
// Above 520 the cap wins and the tick box comes out narrower.
int StopConfirmSheet::preferredWidth() const
{
    const auto bf = font(TextRole::Body, SemiBold);
    const int sum = std::max(ceilWidth(bf, cancelButton.getButtonText()), 52)
                    + ceilWidth(font(TextRole::Headline, Regular), tick.getButtonText())
                    + std::max(ceilWidth(bf, stopButton.getButtonText()), 94) + 160;
    return std::min(520, std::max(400, sum));
}

void StopConfirmSheet::confirm()
{
    if (onConfirm) {
        auto call = onConfirm; // the owner may close and delete this sheet
        // The tick is read before the owner's code runs, and no member is touched after it.
        call(tick.getToggleState());
    }
}

// The state of the tick is not reported here, so "Don't ask again" has no effect together with
// Cancel.
void StopConfirmSheet::cancel()
{
    if (onCancel) {
        auto call = onCancel;
        call();
    }
}

void StopConfirmSheet::resized()
{
    const int W = getWidth();
    title.setBounds(68, 24, W - 92, 26);
    count.setBounds(68, 56, W - 92, 18);
    note.setBounds(68, 74, W - 92, 18);
    const int sw = stopNeededWidth(), cw = cancelNeededWidth();
    stopButton.setBounds(W - 24 - sw, 138, sw, 34);
    cancelButton.setBounds(stopButton.getX() - 8 - cw, 138, cw, 34);
    const int tw = std::max(0, cancelButton.getX() - 36);
    // A label that does not fit on one line gets the full height of the button row.
    if (tw >= tickNeededWidth())
        tick.setBounds(24, 143, tw, 24);
    else
        tick.setBounds(24, 138, tw, 34);
}

void StopConfirmSheet::paint(juce::Graphics& g)
{
    juce::Path sign;
    sign.addTriangle(39.0f, 28.5f, 51.0f, 49.5f, 27.0f, 49.5f);
    sign.startNewSubPath(39.0f, 36.75f);
    sign.lineTo(39.0f, 42.75f);
    sign.startNewSubPath(39.0f, 46.2f);
    // Round caps make this tiny line the dot of the exclamation mark.
    sign.lineTo(39.0f, 46.35f);
    g.setColour(Pal::Ash);
    g.strokePath(sign, juce::PathStrokeType(2.25f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour(Pal::Soot);
    g.fillRect(0, 124, getWidth(), 1);
}

} // namespace sonvale::ui
