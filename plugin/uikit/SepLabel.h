#pragma once
// A label whose text, when it holds " | " separators, is drawn by sep::draw
// with its bars in Pal::Pipe (squeezed horizontally to fit, no further than
// the label's minimum horizontal scale); any other text paints as a plain
// juce::Label.
// Thread: message.
#include "plugin/uikit/TextWrap.h"

namespace sonvale::ui::sep {

class Label : public juce::Label {
public:
    using juce::Label::Label;
    bool spaceGaps = false;
    void paint(juce::Graphics& g) override;
};

} // namespace sonvale::ui::sep
