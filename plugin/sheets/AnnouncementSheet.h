#pragma once
// One announcement in full: an optional severity mark (important: amber dot,
// critical: red padlock), the title, the wrapped body, an optional
// date line, an optional link button, Close and the X button. Takes a plain
// Spec (the owner fills it from the selected announcement) and the width it
// is to have; reports onLink and onClose only. The host maps Return to link()
// and dismissal to onClose.
// Thread: message.
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/TextWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace sonvale::ui {

class AnnouncementSheet : public juce::Component {
public:
    struct Spec {
        enum class Severity { Plain, Important, Critical };
        Severity severity = Severity::Plain;
        juce::String title;
        juce::String body;
        juce::String linkLabel; // empty hides the link button
        juce::String footnote;  // the date line; empty hides it
    };

    AnnouncementSheet(Spec spec, int width);
    ~AnnouncementSheet() override;

    std::function<void()> onLink;
    std::function<void()> onClose;

    [[nodiscard]] int preferredHeight() const;
    [[nodiscard]] int textX() const;
    [[nodiscard]] int titleHeight() const;
    [[nodiscard]] int bodyHeight() const;
    void link();

private:
    Spec specCopy;

public:
    SpaceWrapLabel title; // wrapped by the break finder it is measured with
    juce::Label footnote;
    SpaceWrapLabel body;
    juce::TextButton linkButton, closeTextButton;
    CloseButton xButton;

    void paint(juce::Graphics& g) override;
    void resized() override;
};

} // namespace sonvale::ui
