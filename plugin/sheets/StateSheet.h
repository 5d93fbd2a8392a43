#pragma once
// The generic sheet for a state that needs a decision (update, no network):
// an icon tile, a title, a wrapped cause, a primary button, an optional
// secondary button and a close button. Reports which was pressed; the
// owner acts. The host maps Return to primary() and dismissal to close().
// Thread: message.
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/TextWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace sonvale::ui {

class StateSheet : public juce::Component {
public:
    struct Spec {
        enum class Icon { Warning, Cloud, Lock };
        Icon icon = Icon::Warning;
        juce::Colour iconColour;
        juce::String title;
        juce::String cause;
        juce::String primaryLabel;
        juce::String secondaryLabel; // empty hides the button
    };

    explicit StateSheet(Spec spec);
    ~StateSheet() override;

    std::function<void()> onPrimary;
    std::function<void()> onSecondary;
    std::function<void()> onClose;

    [[nodiscard]] int preferredHeight() const;
    [[nodiscard]] int causeHeight() const;
    void primary();
    void secondary();
    void close();

    [[nodiscard]] const Spec& spec() const { return specCopy; }
    [[nodiscard]] static juce::Path iconPath(Spec::Icon icon);

private:
    Spec specCopy;

public:
    juce::Label title;
    SpaceWrapLabel cause;
    juce::TextButton primaryButton, secondaryButton;
    CloseButton closeButton;

    void paint(juce::Graphics& g) override;
    void resized() override;
};

} // namespace sonvale::ui
