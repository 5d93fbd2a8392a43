// The main view as the 30 Hz timer drives it, with a live Wi-Fi stream's
// facts (32 listeners) and moving meters: one tick, and one full paint at 1x
// and 2x, each timed one at a time for the median and the 99th percentile as
// a share of the 33 ms frame. Goals: tick at most 1 %, full paint at most
// 10 %. Baselines doing the same work the plainest way in the same run: for
// the tick, a timer that reads the same levels and state and asks for a
// repaint; for the paint, one fill and the same texts drawn plainly. Also
// the editor's opening to its first paint, in ms.
#include "bench/BenchReport.h"
#include "plugin/PluginProcessor.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/uikit/Palette.h"
#include "plugin/editor/SonvaleEditor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFrameMs = 1000.0 / 30.0;
constexpr int kSamples = 2000;
constexpr int kRepeats = 7;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Moving meters: what the audio thread would have published since the last tick.
void feedLevels(SonvaleProcessor& p, int tick)
{
    for (int c = 0; c < 2; ++c)
        p.peakLevels[static_cast<std::size_t>(c)].store(0.25f + 0.2f * std::sin(0.3f * static_cast<float>(tick + c)));
}

// The plainest timer: the same reads, a decayed peak per channel, a repaint request.
struct PlainTick {
    SonvaleProcessor& p;
    juce::Component& target;
    std::array<float, 16> shown {};
    int lastState = -1, lastListeners = -1;
    void operator()()
    {
        std::array<float, 16> fresh {};
        p.getLevels(fresh.data(), 16);
        for (std::size_t c = 0; c < shown.size(); ++c)
            shown[c] = std::max(fresh[c], shown[c] * 0.85f);
        const int s = p.connectionState.load();
        const int l = p.listenerCount.load();
        if (s != lastState || l != lastListeners) {
            lastState = s;
            lastListeners = l;
        }
        target.repaint(520, 44, 120, 356);
    }
};

void reportSeries(const char* name, std::vector<double> mine, std::vector<double> base, const char* what)
{
    const double med = sonvale::bench::median(mine);
    const double p99 = sonvale::bench::quantile(mine, 0.99);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < mine.size() && i < base.size(); ++i)
        if (base[i] > 0)
            ratios.push_back(mine[i] / base[i]);
    sonvale::bench::figure(name, med / kFrameMs * 100.0, "% of the 33 ms frame (median)", sonvale::bench::median(ratios), {});
    std::printf("%s_p99: %.4g %% of the 33 ms frame (%s)\n", name, p99 / kFrameMs * 100.0, what);
    std::fflush(stdout);
}

} // namespace

int main()
{
    // Preferences and first-use files go to a throwaway folder.
    const auto home = std::filesystem::temp_directory_path() / ("sonvale-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("LC_ALL", "C", 1);
    {
        juce::ScopedJuceInitialiser_GUI gui;
        SonvaleProcessor p;
        p.prepareToPlay(48000, 512);

        // Opening: the editor built and painted once, against a plain
        // component with one label painted once.
        std::vector<double> open, openBase;
        for (int r = 0; r < kRepeats * 3; ++r) {
            juce::Image image(juce::Image::ARGB, 640, 400, true);
            auto start = Clock::now();
            {
                SonvaleEditor editor(p);
                juce::Graphics g(image);
                editor.paintEntireComponent(g, false);
            }
            open.push_back(msSince(start));
            start = Clock::now();
            {
                juce::Component plain;
                juce::Label label({}, "Sonvale");
                plain.addAndMakeVisible(label);
                plain.setSize(640, 400);
                label.setBounds(24, 0, 200, 44);
                juce::Graphics g(image);
                plain.paintEntireComponent(g, false);
            }
            openBase.push_back(msSince(start));
        }
        std::vector<double> openRatios;
        for (std::size_t i = 0; i < open.size(); ++i)
            openRatios.push_back(open[i] / openBase[i]);
        sonvale::bench::figure("editor_open_to_first_paint", sonvale::bench::median(open), "ms (median)", sonvale::bench::median(openRatios));

        SonvaleEditor editor(p);
        auto& view = *editor.getView();
        p.connectionState.store(SonvaleProcessor::streaming);
        p.listenerCount.store(32);
        for (int i = 0; i < 60; ++i) { // settle the layout and the once-a-second checks
            feedLevels(p, i);
            view.tick();
        }

        std::vector<double> tick, tickBase;
        PlainTick plain { p, view };
        for (int r = 0; r < kRepeats; ++r) {
            for (int i = 0; i < kSamples / kRepeats; ++i) {
                feedLevels(p, i);
                auto start = Clock::now();
                view.tick();
                tick.push_back(msSince(start));
                feedLevels(p, i);
                start = Clock::now();
                plain();
                tickBase.push_back(msSince(start));
            }
        }
        reportSeries("view_tick", tick, tickBase, "live, 32 listeners, moving meters");

        for (float scale : { 1.0f, 2.0f }) {
            juce::Image image(juce::Image::ARGB, juce::roundToInt(640 * scale), juce::roundToInt(400 * scale), true);
            std::vector<double> paint, paintBase;
            const auto f = juce::Font(14.0f);
            const juce::String texts[] = { "Sonvale", "Wi-Fi", "Remote", "STREAM NAME", "CODEC", "Final Mix",
                                           "Opus 256k", "Stop streaming", "Live | Opus 256k | 32 listeners" };
            for (int i = 0; i < kSamples / 4; ++i) {
                feedLevels(p, i);
                view.tick();
                auto start = Clock::now();
                {
                    juce::Graphics g(image);
                    g.addTransform(juce::AffineTransform::scale(scale));
                    view.paintEntireComponent(g, false);
                }
                paint.push_back(msSince(start));
                start = Clock::now();
                {
                    juce::Graphics g(image);
                    g.addTransform(juce::AffineTransform::scale(scale));
                    g.fillAll(Pal::Void);
                    g.setColour(Pal::Cream);
                    g.setFont(f);
                    int y = 10;
                    for (const auto& t : texts)
                        g.drawText(t, 24, y += 40, 400, 30, juce::Justification::centredLeft, false);
                }
                paintBase.push_back(msSince(start));
            }
            reportSeries(scale < 1.5f ? "view_full_paint_1x" : "view_full_paint_2x", paint, paintBase,
                         "the whole live view");
        }
        p.connectionState.store(SonvaleProcessor::idle);
        p.listenerCount.store(0);
    }
    SessionRegistry::instance().resetForTesting();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
