/*
 * Shows one SheetOverlay at a time over the parent, closing the current one before a new one
 * opens.
 */
#include "plugin/ui/SheetHost.h"

namespace sonvale::ui {

SheetHost::SheetHost(juce::Component& p) : parent(p) {}

SheetHost::~SheetHost() = default;

SheetOverlay& SheetHost::show(std::unique_ptr<juce::Component> content, int width, int height)
{
    close();
    overlay = std::make_unique<SheetOverlay>(std::move(content), width, height);
    overlay->onDismiss = [this] { close(); };
    parent.addAndMakeVisible(*overlay);
    overlay->setBounds(parent.getLocalBounds());
    return *overlay;
}

void SheetHost::close()
{
    if (overlay == nullptr)
        return;
    overlay->setVisible(false);
    parent.removeChildComponent(overlay.get());
    // close() can run inside the overlay's own onDismiss, so deletion waits for a later message;
    // the weak reference covers a host destroyed before then.
    retired.push_back(std::move(overlay));
    juce::MessageManager::callAsync([weak = juce::WeakReference<SheetHost>(this)] {
        if (auto* host = weak.get())
            host->retired.clear();
    });
}

} // namespace sonvale::ui
