#pragma once
// The title bar's notice line: one line of clickable text (the button text)
// with a hairline under it. A text wider than the line scrolls once to its
// end and back (hold 1 s, 1 px per tick forward, hold 1 s, 3 px per tick
// back), then stays still at the start until `restart()` runs again. While
// part of the text is hidden on the right it fades out into the background.
// The owner sets the text and calls `restart()` after a change; the line
// restarts itself when resized or shown again. Never takes keyboard focus.
// Thread: message.
#include <juce_gui_basics/juce_gui_basics.h>

namespace sonvale::ui {

class NoticeLine : public juce::Button, public juce::Timer {
public:
    enum Phase : int { still = 0, holdStart = 1, forward = 2, holdEnd = 3, back = 4 };

    // Ticks of a hold, pixels per tick forward and back, the fade's widest.
    static constexpr int kHoldTicks = 30;
    static constexpr float kForwardPx = 1.0f;
    static constexpr float kBackPx = 3.0f;
    static constexpr int kFadePx = 12;

    NoticeLine();
    ~NoticeLine() override;

    // Measures the text again and starts the marquee when it overflows a
    // visible line, else stops it; back at the start either way.
    void restart();
    // One tick of the marquee.
    void step();

    [[nodiscard]] int phase() const { return phaseNow; }
    [[nodiscard]] float offset() const { return scrollOffset; }
    // The text's width in the line's font, whole pixels rounded up.
    [[nodiscard]] int textWidthPx() const;
    // Width of the right-edge fade as painted now (0: none).
    [[nodiscard]] int fadeWidth() const;

    void visibilityChanged() override;
    void resized() override;
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    void timerCallback() override;

private:
    [[nodiscard]] int hiddenPx() const;

    float scrollOffset = 0.0f;
    int phaseNow = still;
    int holdCounter = 0;
};

} // namespace sonvale::ui
