/*
 * Builds a fixed-width sheet from a Spec and sizes it to its cause text. The constructor copies
 * the texts into the children, measures the cause and sets the size, which triggers the layout.
 * Button clicks and direct calls from the host meet in primary, secondary and close, which pass
 * them on to the owner's callbacks.
 */
#include "plugin/sheets/StateSheet.h"

#include "plugin/uikit/Palette.h"

#include <cmath>

namespace sonvale::ui {

StateSheet::StateSheet(Spec s) : specCopy(std::move(s))
{
    // The parameter has been moved from by now, so the texts are read from specCopy.
    title.setText(specCopy.title, juce::dontSendNotification);
    sheetdetail::styleText(title, TextRole::Title, Pal::Cream);
    cause.setText(specCopy.cause, juce::dontSendNotification);
    sheetdetail::styleWrapped(cause, TextRole::Body, Pal::Smoke);

    sheetdetail::stylePrimaryButton(primaryButton, specCopy.primaryLabel);
    sheetdetail::styleQuietButton(secondaryButton, specCopy.secondaryLabel);

    addAndMakeVisible(title);
    addAndMakeVisible(cause);
    addAndMakeVisible(primaryButton);
    addChildComponent(secondaryButton);
    secondaryButton.setVisible(specCopy.secondaryLabel.isNotEmpty());
    addAndMakeVisible(closeButton);

    primaryButton.onClick = [this] { primary(); };
    secondaryButton.onClick = [this] { secondary(); };
    closeButton.onClick = [this] { close(); };
    // Comes last: the size change runs resized, which measures the labels and fonts set above.
    setSize(480, preferredHeight());
}

StateSheet::~StateSheet() = default;

// 348 is the width resized gives the cause on a 480 px sheet, 480 - 132, so these numbers change
// together.
int StateSheet::causeHeight() const { return std::max(36, spaceWrappedHeight(specCopy.cause, cause.getFont(), 348)); }

// 54 px above the cause, 42 below it, the 36 px buttons and 24 under them. The 36 px minimum cause
// gives a height of 192.
int StateSheet::preferredHeight() const { return causeHeight() + 156; }

void StateSheet::primary() { sheetdetail::callOwner(onPrimary); }
void StateSheet::secondary() { sheetdetail::callOwner(onSecondary); }
void StateSheet::close() { sheetdetail::callOwner(onClose); }

void StateSheet::resized()
{
    const int W = getWidth(), H = getHeight();
    closeButton.setBounds(W - 44, 14, 32, 32);
    title.setBounds(108, 22, W - 164, 26);
    cause.setBounds(108, 54, W - 132, causeHeight());
    const auto bf = font(TextRole::Body, SemiBold);
    const int pw = static_cast<int>(std::ceil(textWidth(bf, primaryButton.getButtonText()))) + 40;
    primaryButton.setBounds(24, H - 60, pw, 36);
    const int sw = static_cast<int>(std::ceil(textWidth(bf, secondaryButton.getButtonText()))) + 20;
    secondaryButton.setBounds(primaryButton.getRight() + 8, H - 60, sw, 36);
}

juce::Path StateSheet::iconPath(Spec::Icon icon)
{
    juce::Path p;
    // Maps a 20 unit grid to 34 px from 39 to 73, centred in the 64 px tile that paint draws at
    // 24.
    const auto place = juce::AffineTransform::scale(1.7f).translated(39.0f, 39.0f);
    if (icon == Spec::Icon::Cloud) {
        p = juce::Drawable::parseSVGPath(
            "M6 15.5 L14.5 15.5 A3.5 3.5 0 0 0 15.1 8.55 A5 5 0 0 0 5.7 8.6 A3.5 3.5 0 0 0 6 15.5 Z");
        p.applyTransform(place);
    } else if (icon == Spec::Icon::Lock) {
        auto shackle = juce::Drawable::parseSVGPath("M7 9 L7 6.5 A3 3 0 0 1 13 6.5 L13 9");
        // Only the shackle is transformed. The lock's body and the warning sign below are already
        // in sheet pixels, for example 39 + 1.7 * 9 = 54.3 for the top of the body.
        shackle.applyTransform(place);
        p.addRoundedRectangle(46.65f, 54.3f, 18.7f, 13.6f, 3.4f);
        p.addPath(shackle);
    } else {
        p.addTriangle(56.0f, 44.1f, 69.6f, 67.9f, 42.4f, 67.9f);
        p.startNewSubPath(56.0f, 53.45f);
        p.lineTo(56.0f, 60.25f);
        // A very short line that the round stroke caps turn into the dot of the exclamation mark.
        p.startNewSubPath(56.0f, 64.16f);
        p.lineTo(56.0f, 64.33f);
    }
    return p;
}

void StateSheet::paint(juce::Graphics& g)
{
    g.setColour(Pal::Well);
    g.fillRoundedRectangle(24.0f, 24.0f, 64.0f, 64.0f, 14.0f);
    g.setColour(Pal::Soot);
    g.drawRoundedRectangle(24.5f, 24.5f, 63.0f, 63.0f, 14.0f, 1.0f);
    g.setColour(specCopy.iconColour);
    g.strokePath(iconPath(specCopy.icon),
                 juce::PathStrokeType(2.55f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

} // namespace sonvale::ui
