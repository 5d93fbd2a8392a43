#pragma once
// Offscreen drawing for the UI kit's tests: one JUCE GUI initialiser per test
// program, the kit's look-and-feel as default, and pixel reads at a scale.
#include "plugin/uikit/Palette.h"
#include "plugin/uikit/VoidLookAndFeel.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace juce {
// JUCE's own step of its message loop (the plug-in is built without modal loops).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace sonvale::ui::test {

// Delivers the messages posted so far (at most 100).
inline void dispatchPending()
{
    for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue(true); ++i) {
    }
}

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { gui.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

// A test with the kit's look-and-feel as JUCE's default, as in a main view.
class UiTest : public ::testing::Test {
protected:
    DefaultLookAndFeelScope scope;
};

// The component painted (children included) into an opaque Void image at `scale`.
inline juce::Image render(juce::Component& c, float scale)
{
    juce::Image image(juce::Image::ARGB, juce::roundToInt(c.getWidth() * scale),
                      juce::roundToInt(c.getHeight() * scale), true);
    juce::Graphics g(image);
    g.fillAll(Pal::Void);
    g.addTransform(juce::AffineTransform::scale(scale));
    c.paintEntireComponent(g, false);
    return image;
}

// The pixel at logical point (x, y) of an image drawn at `scale`.
inline juce::Colour at(const juce::Image& image, float scale, float x, float y)
{
    return image.getPixelAt(juce::roundToInt(x * scale), juce::roundToInt(y * scale));
}

inline bool near(juce::Colour a, juce::Colour b, int tolerance = 6)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance
        && std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

// How many pixels of a region (logical coordinates) are close to `colour`.
inline int countNear(const juce::Image& image, float scale, juce::Rectangle<int> area, juce::Colour colour,
                     int tolerance = 40)
{
    int n = 0;
    const auto px = (area.toFloat() * scale).getSmallestIntegerContainer().getIntersection(image.getBounds());
    for (int y = px.getY(); y < px.getBottom(); ++y)
        for (int x = px.getX(); x < px.getRight(); ++x)
            if (near(image.getPixelAt(x, y), colour, tolerance))
                ++n;
    return n;
}

} // namespace sonvale::ui::test
