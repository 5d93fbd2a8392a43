#pragma once
// Text broken into lines at spaces for a width (splitting a word only when it
// cannot fit on a line alone), the label that paints that way, the look and
// height of sheet text, and status texts whose " | " separators are drawn in
// their own colour.
// Thread: message.
#include "plugin/uikit/Fonts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace sonvale::ui {

[[nodiscard]] juce::StringArray wrapAtSpaces(const juce::String& text, const juce::Font& font, float width);
[[nodiscard]] int spaceWrappedHeight(const juce::String& text, const juce::Font& font, int width);

// Paints its text wrapped by wrapAtSpaces, each line shaped (shapedLine),
// while its minimum horizontal scale is at least 1 (every owner sets 1) and
// it is not being edited.
class SpaceWrapLabel : public juce::Label {
public:
    using juce::Label::Label;
    void paint(juce::Graphics& g) override;
};

namespace sheetdetail {

void styleText(juce::Label& label, TextRole role, juce::Colour colour);
// styleText for text that wraps: from the top left, never squeezed.
void styleWrapped(juce::Label& label, TextRole role, juce::Colour colour);
// As spaceWrappedHeight: the lines of the break finder that paints them.
[[nodiscard]] int wrappedHeight(const juce::String& text, const juce::Font& font, int width);

} // namespace sheetdetail

namespace sep {

extern const juce::String kJoin; // " | "

struct Piece {
    juce::String text;
    int x = 0;     // from the start of the whole text
    int width = 0;
    bool isSeparator = false;
};

[[nodiscard]] juce::StringArray split(const juce::String& text);
[[nodiscard]] int width(const juce::Font& font, const juce::String& text, bool spaceGaps);
[[nodiscard]] std::vector<Piece> layout(const juce::Font& font, const juce::String& text, bool spaceGaps);
void draw(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, const juce::Font& font,
          juce::Colour textColour, juce::Justification justification, bool spaceGaps, juce::Colour separatorColour);

} // namespace sep
} // namespace sonvale::ui
