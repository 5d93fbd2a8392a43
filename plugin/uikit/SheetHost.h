#pragma once
// Holds the one sheet overlay shown over a view. close() takes the overlay
// off screen at once and deletes it later, from a posted message: a sheet
// that closes itself from its own button's callback is never deleted while
// that callback still runs. The posted deletion holds a weak reference and
// does nothing once the host is gone (the host then deletes what it holds).
// A closing sheet gives its keyboard focus away: left to JUCE, the focus
// would pass to the parent's first text field, which would then take the
// host's keys (the space bar that starts playback).
// Thread: message.
#include "plugin/uikit/SheetOverlay.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace sonvale::ui {

class SheetHost {
public:
    explicit SheetHost(juce::Component& parent);
    ~SheetHost();
    SheetHost(const SheetHost&) = delete;
    SheetHost& operator=(const SheetHost&) = delete;

    // Closes any shown sheet, then shows `content` (w x h) over the whole
    // parent; the overlay's dismissal closes it.
    SheetOverlay& show(std::unique_ptr<juce::Component> content, int width, int height);
    // The same for an overlay the caller built; one without a dismissal
    // handler gets close().
    SheetOverlay& show(std::unique_ptr<SheetOverlay> overlay);
    void close();
    // Deletes the shown and the retired overlays now (the owner's destructor).
    void clear();

    [[nodiscard]] SheetOverlay* current() const { return overlay.get(); }
    // Closed overlays waiting for their posted deletion.
    [[nodiscard]] std::size_t retiredCount() const { return retired.size(); }

private:
    juce::Component& parent;
    std::unique_ptr<SheetOverlay> overlay;
    std::vector<std::unique_ptr<SheetOverlay>> retired;
    JUCE_DECLARE_WEAK_REFERENCEABLE(SheetHost)
};

} // namespace sonvale::ui
