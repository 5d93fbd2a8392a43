#pragma once
// Asks before a running stream with listeners is stopped: the listener
// count, "Don't ask again", Cancel and Stop. Reports the decision through
// onConfirm(dontAskAgain) / onCancel; the owner stops and saves. The host
// maps Return to confirm() and Escape, outside clicks and dismissal to
// cancel().
// Thread: message.
#include "plugin/uikit/TextWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace sonvale::ui {

class StopConfirmSheet : public juce::Component {
public:
    explicit StopConfirmSheet(int listenerCount);
    ~StopConfirmSheet() override;

    std::function<void(bool dontAskAgain)> onConfirm;
    std::function<void()> onCancel;

    [[nodiscard]] int preferredWidth() const;
    void confirm();
    void cancel();
    [[nodiscard]] int stopNeededWidth() const;
    [[nodiscard]] int cancelNeededWidth() const;
    [[nodiscard]] int tickNeededWidth() const;

    juce::Label title, count, note;
    juce::ToggleButton tick;
    juce::TextButton cancelButton, stopButton;

    void paint(juce::Graphics& g) override;
    void resized() override;
};

} // namespace sonvale::ui
