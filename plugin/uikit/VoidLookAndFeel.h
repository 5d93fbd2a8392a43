#pragma once
// The look of stock JUCE widgets (combo boxes, text editors, toggles, text
// buttons, menus, tooltips) in the palette and the embedded faces, and the
// scope that makes it JUCE's process-wide default while a main view exists.
// Thread: message.
#include "plugin/uikit/Fonts.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace sonvale::ui {

class VoidLookAndFeel : public juce::LookAndFeel_V4 {
public:
    VoidLookAndFeel();

    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;
    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                              bool highlighted, bool down) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;
    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down) override;
    void fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawComboBox(juce::Graphics& g, int width, int height, bool down, int buttonX, int buttonY, int buttonW,
                      int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
    void positionComboBoxText(juce::ComboBox& box, juce::Label& label) override;
    // As LookAndFeel_V2's, with a one-line text shaped (shapedLine) first, so
    // its squeeze works on what is drawn; one too long even squeezed is cut
    // in logical order first (fittedLine).
    void drawLabel(juce::Graphics& g, juce::Label& label) override;
    // As LookAndFeel_V2's, with the text shaped the same way (a link label
    // may come from outside the translations).
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;

    juce::SharedResourcePointer<detail::UiFaces> faces;
};

// Installs the shared VoidLookAndFeel as JUCE's default while at least one
// scope lives; the last one to go restores JUCE's own.
class DefaultLookAndFeelScope {
public:
    DefaultLookAndFeelScope();
    ~DefaultLookAndFeelScope();
    DefaultLookAndFeelScope(const DefaultLookAndFeelScope&) = delete;
    DefaultLookAndFeelScope& operator=(const DefaultLookAndFeelScope&) = delete;

    static int liveCount();

private:
    juce::SharedResourcePointer<VoidLookAndFeel> lookAndFeel;
};

} // namespace sonvale::ui
