#pragma once
// The strip of vertical bar meters, one per input channel (1 to 12), on a
// -60..0 dBFS scale with falling bars, held peaks and latched clip lights
// (the rules: plugin/uirules/MeterBallistics.h). Does no audio work: the
// view's 30 Hz tick hands in each channel's peak since the last tick with
// setLevel, then calls updateAnimation, which repaints only when something
// visible changed. A click clears the clip lights. Opaque: it paints the
// view's Void background under itself.
// Thread: message.
#include "plugin/uirules/MeterBallistics.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class MetersPanelComponent : public juce::Component {
public:
    MetersPanelComponent();
    ~MetersPanelComponent() override;

    void setChannelCount(int n);
    void setLevel(int channel, float x);
    // One animation step; true when it asked for a repaint. It repaints only
    // what moved: the bars between their old and new tops, peak marks and
    // clip lights that changed (the whole panel after a layout change).
    bool updateAnimation();
    // What the last updateAnimation asked to repaint (logical pixels).
    [[nodiscard]] const juce::RectangleList<int>& lastRepaintArea() const { return repaintArea; }

    [[nodiscard]] const sonvale::uirules::MeterState& state() const { return meters; }

    // Tests: draw the bars by copying the brush image, as before the runs,
    // to compare the pixels of both ways.
    static void setBarsCopiedForTest(bool copied);

    void mouseDown(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

private:
    // What stays the same from frame to frame (caption, scale, wells, channel
    // names) and the colour zones of a full bar, drawn once per size,
    // channel count and pixel scale: a paint then only blits them and fills
    // the bars, peaks and clip lights.
    void refreshCaches(const sonvale::uirules::MeterGeometry& geo, float pixelScale);
    void paintStatic(juce::Graphics& g, const sonvale::uirules::MeterGeometry& geo);
    void splitBrush();
    juce::RectangleList<int> movedArea() const;

    sonvale::uirules::MeterState meters;
    // The state of the last repaint request, to find what moved since.
    sonvale::uirules::MeterState requested;
    int requestedWidth = -1, requestedHeight = -1;
    juce::RectangleList<int> repaintArea;
    juce::String caption;
    // Made once: every paint draws the same three faces.
    juce::Font captionFont, scaleFont, nameFont;
    juce::Image background, barBrush;
    // The bar brush as runs of one colour (device pixels, brush coordinates):
    // each bar is then a few solid fills instead of an image copy, which
    // costs a pixel conversion and an edge table of the bar's height.
    // Empty: the brush is copied.
    struct BrushRun {
        int top, bottom, left, right;
        juce::Colour colour;
    };
    std::vector<BrushRun> brushRuns;
    struct CacheKey {
        int width = -1, height = -1, channels = -1;
        float scale = 0.0f;
        bool operator==(const CacheKey&) const = default;
    } cacheKey;
};
