#pragma once
// The editor's small controls: a segmented choice, a drop-down field, glyph
// buttons, the sheets' close button, a switch and a text link. None takes
// keyboard focus on click; user actions leave through the on... callbacks
// (an empty one is skipped). Owners reflect outside state with setSelected /
// setItems, which never call onChange.
// Thread: message.
#include "plugin/uikit/Fonts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace sonvale::ui {

class Segmented : public juce::Component {
public:
    explicit Segmented(juce::StringArray labels);
    ~Segmented() override;

    std::function<void(int)> onChange;

    void setSelected(int index);
    void choose(int index);
    [[nodiscard]] int getSelected() const { return selected; }
    void setTextType(TextRole role) { textType = role, repaint(); }
    [[nodiscard]] const juce::StringArray& getItems() const { return items; }

    [[nodiscard]] juce::Rectangle<int> cellBounds(int index) const;
    [[nodiscard]] juce::Rectangle<int> textArea(int index) const;
    [[nodiscard]] int cellAt(juce::Point<int> p) const;

    void mouseMove(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void enablementChanged() override;
    void paint(juce::Graphics& g) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

private:
    juce::StringArray items;
    int selected = 0;
    int hovered = -1;
    TextRole textType = TextRole::Small;
};

class DropField : public juce::Component {
public:
    explicit DropField(juce::StringArray items);
    ~DropField() override;

    std::function<void(int)> onChange;

    void setItems(juce::StringArray newItems);
    void setSelected(int index);
    void choose(int index);
    void showMenu();
    [[nodiscard]] int getSelected() const { return selected; }
    [[nodiscard]] const juce::StringArray& getItems() const { return items; }

    // The menu's answer: 0 dismissed, else item index + 1.
    void menuResult(int result);

    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

private:
    juce::StringArray items;
    int selected = 0;
    bool hovered = false;
    JUCE_DECLARE_WEAK_REFERENCEABLE(DropField)
};

class IconButton : public juce::Button {
public:
    enum Glyph : int { gear = 0, help = 1 };
    IconButton(Glyph glyph, const juce::String& tooltip);

    [[nodiscard]] static juce::Path glyphPath(Glyph glyph);
    [[nodiscard]] const juce::Path& getPath() const { return path; }

    bool warningDot = false;

    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

private:
    Glyph glyph;
    juce::Path path;
};

class CloseButton : public juce::Button {
public:
    CloseButton();
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
};

class Switch : public juce::Button {
public:
    Switch();
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
};

class TextLink : public juce::Component {
public:
    explicit TextLink(juce::String text);
    ~TextLink() override;

    std::function<void()> onClick;

    [[nodiscard]] int idealWidth() const;

    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

private:
    juce::String text;
};

// What the sheets share: their two button looks, buttons that never take
// the keyboard focus, and the owner's callbacks called on a copy (the owner
// may delete the sheet inside).
// A call run once after a delay, unless its owner goes first. The
// framework's callAfterDelay keeps its call alive past the window that made
// it, and past the process's exit, where the leak checker reports it.
class DelayedCall : private juce::Timer {
public:
    ~DelayedCall() override { stopTimer(); }

    // Replaces a call still pending.
    void callAfter(int milliseconds, std::function<void()> call)
    {
        pending = std::move(call);
        startTimer(milliseconds);
    }

private:
    void timerCallback() override
    {
        stopTimer();
        auto call = std::move(pending);
        pending = nullptr;
        if (call)
            call();
    }

    std::function<void()> pending;
};

namespace sheetdetail {

void noFocus(juce::Component& c);
// Filled cream with dark text: the sheet's main action.
void stylePrimaryButton(juce::TextButton& b, const juce::String& text);
// Text only, no fill or outline: Close, Not now.
void styleQuietButton(juce::TextButton& b, const juce::String& text);
void callOwner(const std::function<void()>& f);

} // namespace sheetdetail

} // namespace sonvale::ui
