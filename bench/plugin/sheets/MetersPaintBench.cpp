// Cost of painting the level meters at 12 channels, as the view's 30 Hz
// timer does: each frame hands in new levels, steps the animation and paints
// the panel (254 x 300, at 1x and 2x) into an image. The baseline does the
// same frames the plainest way: a well and a single-colour bar per channel,
// no scale, names, zones, gloss or peaks.
//
// Figures: microseconds per paint, and the share of the 33.3 ms frame in
// percent, each with its ratio to the baseline; medians over interleaved
// repeats of the thread's CPU time. "frame" repaints, like the window does,
// only the area the panel asked for (what moved): it is what each frame
// costs, and the goal (at most 1 % of a frame) is about it. "paint" repaints
// the whole panel, as happens when the window opens, resizes or changes
// scale; it is reported beside the frame figure, under no goal of its own.
#include "bench/BenchReport.h"
#include "plugin/sheets/MetersPanelComponent.h"
#include "plugin/uikit/Palette.h"
#include "plugin/uikit/VoidLookAndFeel.h"

#include <cmath>
#include <vector>

namespace {

constexpr int kChannels = 12;
constexpr int kFrames = 300; // ten seconds at 30 Hz
constexpr int kRepeats = 7;
constexpr double kFrameMs = 1000.0 / 30.0;

// A moving, sometimes clipping signal per channel.
float levelAt(int frame, int channel)
{
    const double phase = frame * 0.11 + channel * 0.7;
    return static_cast<float>(std::pow(10.0, (-30.0 + 30.0 * std::sin(phase)) / 20.0));
}

double paintPanel(float scale, bool wholePanel)
{
    MetersPanelComponent panel;
    panel.setSize(254, 300);
    panel.setChannelCount(kChannels);
    juce::Image image(juce::Image::ARGB, juce::roundToInt(254 * scale), juce::roundToInt(300 * scale), true);
    const double t0 = sonvale::bench::threadCpuSeconds();
    for (int f = 0; f < kFrames; ++f) {
        for (int c = 0; c < kChannels; ++c)
            panel.setLevel(c, levelAt(f, c));
        if (!panel.updateAnimation() && !wholePanel)
            continue;
        juce::Graphics g(image); // the panel is opaque: it clears its own area
        g.addTransform(juce::AffineTransform::scale(scale));
        if (!wholePanel)
            g.reduceClipRegion(panel.lastRepaintArea());
        panel.paintEntireComponent(g, false);
    }
    return (sonvale::bench::threadCpuSeconds() - t0) / kFrames;
}

double paintPlain(float scale)
{
    juce::Image image(juce::Image::ARGB, juce::roundToInt(254 * scale), juce::roundToInt(300 * scale), true);
    std::vector<float> display(kChannels, 0.0f);
    const double t0 = sonvale::bench::threadCpuSeconds();
    for (int f = 0; f < kFrames; ++f) {
        juce::Graphics g(image);
        g.fillAll(Pal::Void);
        g.addTransform(juce::AffineTransform::scale(scale));
        for (int c = 0; c < kChannels; ++c) {
            const float x = levelAt(f, c);
            const float pos = x > 0 ? std::clamp((20.0f * std::log10(x) + 60.0f) / 60.0f, 0.0f, 1.0f) : 0.0f;
            display[static_cast<std::size_t>(c)] = std::max(pos, display[static_cast<std::size_t>(c)] - 1.0f / 90);
            const float bx = 26.0f + static_cast<float>(c * 18);
            g.setColour(Pal::Well);
            g.fillRect(bx, 34.0f, 14.0f, 240.0f);
            g.setColour(juce::Colour(0xFF22C55E));
            const float h = display[static_cast<std::size_t>(c)] * 240.0f;
            g.fillRect(bx, 274.0f - h, 14.0f, h);
        }
    }
    return (sonvale::bench::threadCpuSeconds() - t0) / kFrames;
}

} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI gui;
    sonvale::ui::DefaultLookAndFeelScope lookAndFeel; // as in the editor: the faces stay loaded
    std::printf("meters: the goal (at most 1 %% of a frame) is about \"frame\", the per-frame repaint; "
                "\"paint\" is the whole panel, painted when the window opens, resizes or changes scale\n");
    sonvale::bench::printLoad("at the start");
    for (const float scale : { 1.0f, 2.0f }) {
        for (const bool wholePanel : { true, false }) {
            std::vector<double> mine, theirs;
            sonvale::bench::interleave(kRepeats, [scale, wholePanel] { return paintPanel(scale, wholePanel); },
                                       [scale] { return paintPlain(scale); }, mine, theirs);
            std::vector<double> us, usBase, share, shareBase;
            for (std::size_t i = 0; i < mine.size(); ++i) {
                us.push_back(mine[i] * 1e6);
                usBase.push_back(theirs[i] * 1e6);
                share.push_back(mine[i] * 1e3 / kFrameMs * 100.0);
                shareBase.push_back(theirs[i] * 1e3 / kFrameMs * 100.0);
            }
            const auto name = juce::String("meters_12ch_") + (wholePanel ? "paint_" : "frame_") + (scale > 1.5f ? "2x" : "1x");
            sonvale::bench::pairedFigure((name + "_us").toRawUTF8(), us, usBase, "us");
            sonvale::bench::pairedFigure((name + "_frame_share").toRawUTF8(), share, shareBase, "%");
        }
    }
    sonvale::bench::printLoad("at the end");
    return 0;
}
