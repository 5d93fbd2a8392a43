// Painting the UI kit offscreen at 2x, as the 30 Hz view timer asks for it:
// median time per paint as a share of the 33 ms frame, and as a ratio to a
// baseline that draws the same text plainly (one fill, one drawText) into the
// same image. Goal: the status area (long marquee line, ten notices) at most
// 1 % of the frame.
#include "bench/BenchReport.h"
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/Palette.h"
#include "plugin/uikit/StatusArea.h"
#include "plugin/uikit/VoidLookAndFeel.h"

#include <chrono>
#include <cstdio>

namespace {

using namespace sonvale;
using namespace sonvale::ui;
using Clock = std::chrono::steady_clock;

constexpr float kScale = 2.0f;
constexpr int kPaintsPerRun = 200;
constexpr int kRepeats = 15;
constexpr double kFrameMs = 1000.0 / 30.0;

// Seconds per paint of `draw` into a fresh 2x image's graphics.
double perPaint(juce::Image& image, const std::function<void(juce::Graphics&)>& draw)
{
    const auto start = Clock::now();
    for (int i = 0; i < kPaintsPerRun; ++i) {
        // A new Graphics for each paint starts without the scale. Reusing one would stack it, 2x,
        // then 4x, then 8x. Both sides of a comparison pay for this setup.
        juce::Graphics g(image);
        g.addTransform(juce::AffineTransform::scale(kScale));
        draw(g);
    }
    // Timing the whole batch spreads the clock's own cost over 200 paints: a batch of 20 ms gives
    // 0.0001 s per paint.
    return std::chrono::duration<double>(Clock::now() - start).count() / kPaintsPerRun;
}

// Times one control against the plain baseline. The caller sets the control's size and state
// first, since both the image and the baseline's rectangle follow its bounds: 640 x 32 gives an
// image of 1280 x 64 pixels.
void report(const char* name, juce::Component& c, const juce::String& plainText)
{
    juce::Image image(juce::Image::ARGB, juce::roundToInt(c.getWidth() * kScale),
                      juce::roundToInt(c.getHeight() * kScale), true);
    // Made once outside the timed lambdas, so the baseline isn't charged for creating the font.
    const auto f = font(TextRole::Label);
    std::vector<double> mine, theirs;
    bench::interleave(
        kRepeats,
        [&] {
            return perPaint(image, [&](juce::Graphics& g) {
                g.fillAll(Pal::Void);
                c.paintEntireComponent(g, false);
            });
        },
        [&] {
            return perPaint(image, [&](juce::Graphics& g) {
                g.fillAll(Pal::Void);
                g.setColour(Pal::Surface);
                g.fillRect(c.getLocalBounds());
                g.setColour(Pal::Cream);
                g.setFont(f);
                g.drawText(plainText, c.getLocalBounds(), juce::Justification::centredLeft, false);
            });
        },
        mine, theirs);
    std::vector<double> ratios;
    // Runs are paired by index, so `theirs` needs an entry for each one in `mine`. A slow spell
    // that hits both runs of a pair largely cancels out in their ratio.
    for (std::size_t i = 0; i < mine.size(); ++i)
        ratios.push_back(mine[i] / theirs[i]);
    // Seconds become milliseconds, then a percentage of the frame: 0.0001 s is 0.1 ms, or 0.3 % of
    // 33.33 ms.
    const double shareOfFrame = bench::median(mine) * 1000.0 / kFrameMs * 100.0;
    bench::figure(name, shareOfFrame, "% of the 33 ms frame", bench::median(ratios), ratios);
}

status::Area longArea()
{
    status::Facts f;
    f.state = uirules::StreamState::Streaming;
    f.codecText = "AAC 256 kbps (Apple listeners only)";
    f.listenersText = "12 listeners";
    f.listenersDropping = true;
    for (int i = 0; i < 9; ++i)
        f.extraNotices.push_back({ status::Info, "Announcement number " + juce::String(i) + " with a long sentence",
                                   status::ShowAnnouncement, "a" + juce::String(i), false, "Read", {}, {} });
    auto area = status::build(f);
    // Overwrites the detail that build produced with a long line. Reading notices[0] relies on
    // build returning at least one notice.
    area.detail = " | A very long lead notice text that scrolls as a marquee | " + area.notices[0].text
        + " | and more pieces joined by separators | 12 listeners";
    return area;
}

} // namespace

int main()
{
    // JUCE must be up before the first component exists. Locals die in reverse order, so this one
    // also outlives the look and feel and all the controls.
    juce::ScopedJuceInitialiser_GUI gui;
    DefaultLookAndFeelScope scope;

    StatusArea statusArea;
    statusArea.setSize(640, 32);
    statusArea.setArea(longArea());
    // No message loop runs here, so these direct calls stand in for the timer: 60 ticks are 2 s at
    // 30 Hz.
    for (int i = 0; i < 60; ++i) // into the marquee's forward phase
        statusArea.tick();
    std::printf("status area: %zu notices, marquee phase %d, offset %.0f of %.0f px\n",
                statusArea.getArea().notices.size(), statusArea.scroll().phase, statusArea.scroll().offset,
                statusArea.scroll().max);
    report("status_area_paint", statusArea, statusArea.stateText() + statusArea.detailShown());

    Segmented segmented({ "Wi-Fi", "Remote" });
    segmented.setSize(220, 34);
    report("segmented_paint", segmented, "Wi-Fi Remote");
    DropField drop({ "AAC 256 kbps (Apple listeners only)" });
    drop.setSize(260, 32);
    report("drop_field_paint", drop, "AAC 256 kbps (Apple listeners only)");
    IconButton gear(IconButton::gear, "Settings");
    gear.setSize(32, 32);
    gear.warningDot = true;
    report("icon_button_paint", gear, "*");
    CloseButton close;
    close.setSize(32, 32);
    report("close_button_paint", close, "x");
    Switch toggle;
    toggle.setSize(40, 24);
    toggle.setToggleState(true, juce::dontSendNotification);
    report("switch_paint", toggle, "on");
    TextLink link("Download update");
    link.setSize(140, 20);
    report("text_link_paint", link, "Download update");
    NoticesList list;
    // The width given here matches the one set on the next line.
    list.setNotices(statusArea.getArea().notices, 340);
    list.setSize(340, 400);
    report("notices_list_paint", list, "Notices");
    return 0;
}
