/*
 * Lays out and draws one announcement whose height follows from its text. The constructor copies
 * the texts into labels, hides the optional parts that are empty, and sizes the sheet twice,
 * because wrapping depends on the width. preferredHeight and resized share the same spacing, so
 * the height reserved matches the height used. Clicks only call the owner's callbacks.
 */
#include "plugin/sheets/AnnouncementSheet.h"

#include "plugin/uikit/Palette.h"

#include <cmath>

namespace sonvale::ui {
namespace {

int ceilWidth(const juce::Font& f, const juce::String& s) { return static_cast<int>(std::ceil(textWidth(f, s))); }

} // namespace

AnnouncementSheet::AnnouncementSheet(Spec s, int width) : specCopy(std::move(s))
{
    title.setText(specCopy.title, juce::dontSendNotification);
    sheetdetail::styleWrapped(title, TextRole::Headline, Pal::Cream);
    title.setFont(font(TextRole::Headline, SemiBold));

    body.setText(specCopy.body, juce::dontSendNotification);
    sheetdetail::styleWrapped(body, TextRole::Label, Pal::Smoke);

    footnote.setText(specCopy.footnote, juce::dontSendNotification);
    sheetdetail::styleWrapped(footnote, TextRole::Label, Pal::Ash);

    sheetdetail::stylePrimaryButton(linkButton, specCopy.linkLabel);
    sheetdetail::styleQuietButton(closeTextButton, juce::translate("Close"));

    addAndMakeVisible(title);
    addChildComponent(footnote);
    footnote.setVisible(specCopy.footnote.isNotEmpty());
    addAndMakeVisible(body);
    addChildComponent(linkButton);
    linkButton.setVisible(specCopy.linkLabel.isNotEmpty());
    addAndMakeVisible(closeTextButton);
    addAndMakeVisible(xButton);

    linkButton.onClick = [this] { link(); };
    const auto close = [this] { sheetdetail::callOwner(onClose); };
    closeTextButton.onClick = close;
    xButton.onClick = close;

    // The first call sets the width that the height functions read through getWidth(); the second
    // applies the height they then give.
    setSize(width, 100);
    setSize(width, preferredHeight());
}

AnnouncementSheet::~AnnouncementSheet() = default;

int AnnouncementSheet::textX() const { return specCopy.severity != Spec::Severity::Plain ? 40 : 16; }

// The 38 keeps the title clear of the X button, which starts 38 from the right edge. A marked
// sheet 400 wide leaves 400 - 40 - 38 = 322 for it.
int AnnouncementSheet::titleHeight() const
{
    return std::max(20, sheetdetail::wrappedHeight(specCopy.title, title.getFont(), getWidth() - textX() - 38));
}

int AnnouncementSheet::bodyHeight() const { return spaceWrappedHeight(specCopy.body, body.getFont(), getWidth() - 32); }

// A 20 high title, a 60 high body and a footnote give 20 + 138 + 20 = 178. resized then computes
// room as 178 - 20 - 78 - 20 = 60, so the body is shown whole; change both together.
int AnnouncementSheet::preferredHeight() const
{
    const int b = bodyHeight();
    return titleHeight() + (b <= 0 ? 70 : b + 78) + (specCopy.footnote.isNotEmpty() ? 20 : 0);
}

void AnnouncementSheet::link()
{
    // The host can call this for Return, so a sheet without a link button must do nothing.
    if (linkButton.isVisible())
        sheetdetail::callOwner(onLink);
}

void AnnouncementSheet::resized()
{
    const int W = getWidth(), H = getHeight(), t = titleHeight();
    xButton.setBounds(W - 38, 6, 32, 32);
    title.setBounds(textX(), 14, W - textX() - 38, t);
    const auto bf = font(TextRole::Body, SemiBold);
    const int y = H - 44;
    if (linkButton.isVisible()) {
        linkButton.setBounds(16, y, ceilWidth(bf, linkButton.getButtonText()) + 28, 30);
        closeTextButton.setBounds(linkButton.getRight() + 8, y, ceilWidth(bf, closeTextButton.getButtonText()) + 20, 30);
    } else {
        closeTextButton.setBounds(6, y, ceilWidth(bf, closeTextButton.getButtonText()) + 20, 30);
    }
    const int room = H - t - 78 - (footnote.isVisible() ? 20 : 0);
    body.setBounds(16, t + 22, W - 32, std::max(0, std::min(bodyHeight(), room)));
    footnote.setBounds(16, body.getBottom() + 4, W - 32, 16);
}

void AnnouncementSheet::paint(juce::Graphics& g)
{
    if (specCopy.severity == Spec::Severity::Plain)
        return;
    if (specCopy.severity == Spec::Severity::Critical) {
        juce::Path lock;
        lock.startNewSubPath(21.12f, 23.2f);
        lock.lineTo(21.12f, 20.8f);
        // JUCE measures angles clockwise from twelve o'clock, so this runs over the top from x =
        // 24 - 2.88 = 21.12 to 26.88, joining both legs.
        lock.addCentredArc(24.0f, 20.8f, 2.88f, 3.2f, 0.0f, -juce::MathConstants<float>::halfPi,
                           juce::MathConstants<float>::halfPi, false);
        lock.lineTo(26.88f, 23.2f);
        g.setColour(Pal::Heat);
        g.drawRoundedRectangle(18.88f, 23.2f, 10.24f, 7.68f, 2.0f, 2.0f);
        g.strokePath(lock, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        return;
    }
    g.setColour(Pal::Warn);
    g.fillEllipse(20.0f, 20.0f, 8.0f, 8.0f);
}

} // namespace sonvale::ui
