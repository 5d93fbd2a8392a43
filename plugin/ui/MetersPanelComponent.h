#pragma once
// The strip of vertical bar meters, one per input channel (1 to 12), on a
// -60..0 dBFS scale with falling bars, held peaks and latched clip lights
// (the rules: plugin/uirules/MeterBallistics.h). Does no audio work: the
// view's 30 Hz tick hands in each channel's peak since the last tick with
// setLevel, then calls updateAnimation, which repaints only when something
// visible changed. A click clears the clip lights.
// Thread: message.
#include "plugin/uirules/MeterBallistics.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MetersPanelComponent : public juce::Component {
public:
    MetersPanelComponent();
    ~MetersPanelComponent() override;

    void setChannelCount(int n);
    void setLevel(int channel, float x);
    // One animation step; true when it asked for a repaint.
    bool updateAnimation();

    [[nodiscard]] const sonvale::uirules::MeterState& state() const { return meters; }

    void mouseDown(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

private:
    sonvale::uirules::MeterState meters;
    juce::String caption;
};
