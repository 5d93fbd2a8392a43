/*
 * Paints a label whose text holds separators itself, with the border, font, colour and
 * justification the label is set to, and leaves plain text and a label being edited to JUCE.
 */
#include "plugin/uikit/SepLabel.h"

#include "plugin/uikit/Palette.h"

namespace sonvale::ui::sep {

void Label::paint(juce::Graphics& g)
{
    const auto text = getText();
    if (!text.contains(kJoin) || isBeingEdited()) {
        juce::Label::paint(g);
        return;
    }
    const auto inset = getBorderSize();
    auto area = getLocalBounds();
    const int dx = (inset.getLeft() + inset.getRight()) / 2, dy = (inset.getTop() + inset.getBottom()) / 2;
    area = area.reduced(dx, dy);
    auto f = getFont();
    const int w = width(f, text, spaceGaps);
    // A text 200 px wide in 150 px gets scale 0.75, unless the label's minimum is higher.
    if (w > area.getWidth() && w > 0)
        f.setHorizontalScale(std::max(getMinimumHorizontalScale(), static_cast<float>(area.getWidth()) / static_cast<float>(w)));
    const float alpha = isEnabled() ? 1.0f : 0.5f;
    const auto colour = findColour(juce::Label::textColourId);
    draw(g, text, area, f, colour.withMultipliedAlpha(alpha), getJustificationType(), spaceGaps,
         Pal::Pipe.withMultipliedAlpha(alpha));
}

} // namespace sonvale::ui::sep
