/*
 * Draws a clickable line of text that, when wider than its room, scrolls once to its end and back,
 * then rests. restart() measures the text against the width and picks the first phase; the timer
 * then drives step() through hold, forward, hold and back. Painting and the fade read the same
 * scroll offset, so each step ends in a repaint.
 */
#include "plugin/uikit/NoticeLine.h"

#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/Palette.h"

#include <algorithm>
#include <cmath>

namespace sonvale::ui {
namespace {

constexpr int kTickHz = 30;

juce::Font lineFont() { return font(TextRole::Body, SemiBold); }

} // namespace

NoticeLine::NoticeLine() : juce::Button("Notice")
{
    setWantsKeyboardFocus(false);
    setMouseClickGrabsKeyboardFocus(false);
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

NoticeLine::~NoticeLine() { stopTimer(); }

int NoticeLine::textWidthPx() const
{
    // Rounded up, so a text of 200.2 px counts as 201 and overflows a 200 px line.
    return static_cast<int>(std::ceil(textWidth(lineFont(), getButtonText())));
}

// Pixels of the text still hidden right of the line at the current offset.
int NoticeLine::hiddenPx() const
{
    // With a 300 px text in a 200 px line, 100 px are hidden at offset 0 and 4 at offset 96.
    return std::max(0, textWidthPx() - getWidth()) - juce::roundToInt(scrollOffset);
}

// Shrinks with the last hidden pixels, so the fade is gone once the text's end shows.
int NoticeLine::fadeWidth() const { return std::clamp(hiddenPx(), 0, kFadePx); }

void NoticeLine::restart()
{
    scrollOffset = 0.0f;
    holdCounter = 0;
    if (isVisible() && getWidth() > 0) {
        phaseNow = getWidth() < textWidthPx() ? holdStart : still;
        if (phaseNow == holdStart) {
            // A timer already running keeps its beat; only the hold count starts over.
            if (!isTimerRunning())
                startTimerHz(kTickHz);
        } else {
            stopTimer();
        }
    } else {
        phaseNow = still;
        stopTimer();
    }
    repaint();
}

void NoticeLine::step()
{
    switch (phaseNow) {
    case holdStart:
    case holdEnd:
        // The count is compared before it grows, so the phase changes on tick number kHoldTicks.
        if (holdCounter++ >= kHoldTicks - 1) {
            phaseNow = phaseNow == holdStart ? forward : back;
            holdCounter = 0;
        }
        break;
    case forward: {
        // Measured again on each tick, so the offset stops at the current text's end.
        const auto overflow = static_cast<float>(std::max(0, textWidthPx() - getWidth()));
        scrollOffset = std::min(scrollOffset + kForwardPx, overflow);
        if (scrollOffset >= overflow)
            phaseNow = holdEnd;
        break;
    }
    case back:
        scrollOffset = std::max(scrollOffset - kBackPx, 0.0f);
        if (scrollOffset <= 0.0f) {
            // One pass only: the text stays at its start until the next restart().
            phaseNow = still;
            stopTimer();
        }
        break;
    default:
        stopTimer();
        break;
    }
    repaint();
}

void NoticeLine::timerCallback() { step(); }

void NoticeLine::resized() { restart(); }

void NoticeLine::visibilityChanged()
{
    if (isVisible())
        restart();
    else
        stopTimer();
}

void NoticeLine::paintButton(juce::Graphics& g, bool highlighted, bool /*down*/)
{
    const int w = getWidth(), h = getHeight();
    const int textW = textWidthPx();
    g.reduceClipRegion(getLocalBounds());

    const int x = w >= textW ? 0 : -juce::roundToInt(scrollOffset);
    g.setFont(lineFont());
    g.setColour(highlighted ? Pal::Cream : Pal::Smoke);
    g.drawText(shapedLine(getButtonText()), x, 0, textW + 2, h - 3, juce::Justification::centredLeft, false);

    if (const int f = fadeWidth(); f > 0) {
        // Clear to opaque surface colour, drawn over the text and ending above the rule at h - 2.
        g.setGradientFill(juce::ColourGradient(Pal::Surface.withAlpha(0.0f), static_cast<float>(w - f), 0.0f,
                                               Pal::Surface, static_cast<float>(w), 0.0f, false));
        g.fillRect(w - f, 0, f, h - 3);
    }

    g.setColour(Pal::Coal);
    g.fillRect(0, h - 2, w, 1);
}

} // namespace sonvale::ui
