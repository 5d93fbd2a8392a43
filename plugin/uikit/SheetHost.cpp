/*
 * Swaps sheets over the parent view: show() first closes the present sheet, then adds the new one
 * on top and gives it keyboard focus, while close() moves the old one to a retired list that a
 * posted message empties.
 */
#include "plugin/uikit/SheetHost.h"

namespace sonvale::ui {

SheetHost::SheetHost(juce::Component& p) : parent(p) {}

SheetHost::~SheetHost() = default;

SheetOverlay& SheetHost::show(std::unique_ptr<juce::Component> content, int width, int height)
{
    auto next = std::make_unique<SheetOverlay>(std::move(content), width, height);
    next->onDismiss = [this] { close(); };
    return show(std::move(next));
}

SheetOverlay& SheetHost::show(std::unique_ptr<SheetOverlay> next)
{
    close();
    overlay = std::move(next);
    // A handler the caller set is kept, so that handler has to close the sheet itself.
    if (!overlay->onDismiss)
        overlay->onDismiss = [this] { close(); };
    parent.addAndMakeVisible(*overlay);
    overlay->setBounds(parent.getLocalBounds());
    overlay->toFront(true);
    overlay->grabKeyboardFocus();
    return *overlay;
}

void SheetHost::close()
{
    if (overlay == nullptr)
        return;
    if (overlay->hasKeyboardFocus(true))
        overlay->giveAwayKeyboardFocus();
    overlay->setVisible(false);
    parent.removeChildComponent(overlay.get());
    // The move leaves overlay null: a second close() returns early and current() reports no sheet.
    retired.push_back(std::move(overlay));
    juce::MessageManager::callAsync([weak = juce::WeakReference<SheetHost>(this)] {
        if (auto* host = weak.get())
            host->retired.clear();
    });
}

void SheetHost::clear()
{
    overlay = nullptr;
    retired.clear();
}

} // namespace sonvale::ui
