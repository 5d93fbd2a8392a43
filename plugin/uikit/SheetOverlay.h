#pragma once
// The host of every modal sheet and popup card: covers the whole view, shows
// one content component in a rounded box with a shadow, centred over a dimmed
// view (optionally scaled down to fit) or at a given rectangle, and turns
// Escape, Return, presses outside the box and its close button into
// onDismiss / onReturn. Its owner decides what those do.
// Thread: message.
#include "plugin/uikit/Controls.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace sonvale::ui {

class SheetOverlay : public juce::Component {
public:
    SheetOverlay(std::unique_ptr<juce::Component> content, int width, int height);
    ~SheetOverlay() override;

    std::function<void()> onDismiss;
    std::function<void()> onReturn;
    bool dismissOnOutsideClick = true;
    bool scaleToFit = false;

    void setAnchoredBox(juce::Rectangle<int> anchor);
    void setBoxHeight(int height);
    void setShowsCloseButton(bool show);

    [[nodiscard]] juce::Rectangle<int> boxBounds() const;
    [[nodiscard]] float contentScale() const;
    bool handleClickAt(juce::Point<int> p);

    [[nodiscard]] juce::Component* getContent() const { return content.get(); }
    [[nodiscard]] CloseButton* getCloseButton() const { return closeButton.get(); }

    void mouseDown(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    bool keyPressed(const juce::KeyPress& key) override;
    void resized() override;

private:
    [[nodiscard]] bool anchored() const { return anchor.getWidth() > 0 && anchor.getHeight() > 0; }
    void dismiss();

    std::unique_ptr<juce::Component> content;
    std::unique_ptr<CloseButton> closeButton;
    int contentWidth;
    int contentHeight;
    juce::Rectangle<int> anchor;
};

// Closes whatever hosts `c`: the nearest SheetOverlay above it (through its
// onDismiss), else the nearest juce::CallOutBox. False when neither is above.
bool closeEnclosingPopup(juce::Component& c);

} // namespace sonvale::ui
