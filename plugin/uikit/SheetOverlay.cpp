/*
 * Lays out and paints one modal box and turns input into two owner callbacks. boxBounds() is the
 * single source of the box: resized() places the content and the close button by it, paint() draws
 * it and handleClickAt() tests presses against it. The box setters store a value and then lay out
 * again, so content and painted box stay in step. Dismissal only calls onDismiss; the overlay
 * never hides or deletes itself.
 */
#include "plugin/uikit/SheetOverlay.h"

#include "plugin/uikit/Palette.h"

namespace sonvale::ui {

SheetOverlay::SheetOverlay(std::unique_ptr<juce::Component> c, int width, int height)
    : content(std::move(c)), contentWidth(width), contentHeight(height)
{
    setWantsKeyboardFocus(true);
    setInterceptsMouseClicks(true, true);
    if (content != nullptr)
        addAndMakeVisible(*content);
}

SheetOverlay::~SheetOverlay()
{
    closeButton.reset();
    content.reset();
}

void SheetOverlay::dismiss()
{
    if (onDismiss) {
        auto call = onDismiss; // the owner may delete this overlay
        call();
    }
}

void SheetOverlay::setAnchoredBox(juce::Rectangle<int> a)
{
    anchor = a;
    resized();
    repaint();
}

void SheetOverlay::setBoxHeight(int height)
{
    if (height == contentHeight)
        return;
    contentHeight = height;
    resized();
    repaint();
}

void SheetOverlay::setShowsCloseButton(bool show)
{
    if (!show) {
        closeButton.reset();
        return;
    }
    if (closeButton != nullptr)
        return;
    closeButton = std::make_unique<CloseButton>();
    closeButton->onClick = [this] { dismiss(); };
    addAndMakeVisible(*closeButton);
    resized();
}

float SheetOverlay::contentScale() const
{
    if (!scaleToFit || contentWidth <= 0 || contentHeight <= 0)
        return 1.0f;
    // 12 px stay free on each side. A 624 x 424 view with content of 800 x 400 gives min(1, 600 /
    // 800, 400 / 400) = 0.75; a view under 24 px gives 0, not a negative scale.
    const float w = static_cast<float>(std::max(getWidth(), 24) - 24);
    const float h = static_cast<float>(std::max(getHeight(), 24) - 24);
    return std::min({ 1.0f, w / static_cast<float>(contentWidth), h / static_cast<float>(contentHeight) });
}

juce::Rectangle<int> SheetOverlay::boxBounds() const
{
    const auto local = getLocalBounds();
    if (anchored()) {
        // Moved inside the view first, then cut to it when the anchor is larger than the view.
        const auto box = anchor.constrainedWithin(local).getIntersection(local);
        return box.isEmpty() ? juce::Rectangle<int>() : box;
    }
    int w, h;
    if (scaleToFit) {
        const float s = contentScale();
        w = juce::roundToInt(static_cast<float>(contentWidth) * s);
        h = juce::roundToInt(static_cast<float>(contentHeight) * s);
    } else {
        w = std::max(0, std::min(getWidth() - 24, contentWidth));
        h = std::max(0, std::min(getHeight() - 24, contentHeight));
    }
    return { (getWidth() - w) / 2, (getHeight() - h) / 2, w, h };
}

bool SheetOverlay::handleClickAt(juce::Point<int> p)
{
    if (!dismissOnOutsideClick || boxBounds().contains(p))
        return false;
    dismiss();
    return true;
}

void SheetOverlay::mouseDown(const juce::MouseEvent& e) { handleClickAt(e.getEventRelativeTo(this).getPosition()); }

void SheetOverlay::paint(juce::Graphics& g)
{
    // An anchored popup leaves the view behind it undimmed.
    if (!anchored())
        g.fillAll(Pal::Void.withAlpha(0.6f));
    const auto box = boxBounds().toFloat();
    juce::Path shape;
    shape.addRoundedRectangle(box, 8.0f);
    juce::DropShadow(juce::Colours::black.withAlpha(0.6f), 36, { 0, 12 }).drawForPath(g, shape);
    g.setColour(Pal::Surface);
    g.fillPath(shape);
    g.setColour(Pal::Line);
    // Half a pixel in, so the 1 px stroke lies inside the box.
    g.drawRoundedRectangle(box.getX() + 0.5f, box.getY() + 0.5f, std::max(0.0f, box.getWidth() - 1.0f),
                           std::max(0.0f, box.getHeight() - 1.0f), 8.0f, 1.0f);
}

bool SheetOverlay::keyPressed(const juce::KeyPress& key)
{
    if (key.getKeyCode() == juce::KeyPress::escapeKey) {
        dismiss();
        return true;
    }
    if (key.getKeyCode() == juce::KeyPress::returnKey) {
        if (onReturn) {
            // Copied as in dismiss(): the handler may delete this overlay together with onReturn.
            auto call = onReturn;
            call();
        }
        // Return counts as handled even without a handler, so it does not travel on to the parent.
        return true;
    }
    return false;
}

void SheetOverlay::resized()
{
    const auto box = boxBounds();
    if (content != nullptr) {
        const float s = contentScale();
        // The old scale goes first; otherwise content that now fits would stay shrunk.
        content->setTransform({});
        if (scaleToFit && contentWidth > 0 && contentHeight > 0 && s < 1.0f) {
            // The content is laid out at its full size and only drawn smaller, so its own layout
            // never sees the reduced width.
            content->setBounds(0, 0, contentWidth, contentHeight);
            content->setTransform(juce::AffineTransform::scale(s).translated(static_cast<float>(box.getX()),
                                                                             static_cast<float>(box.getY())));
        } else {
            content->setBounds(box);
        }
    }
    if (closeButton != nullptr) {
        // 8 px from the top and right edges; raised because the content fills the same box.
        closeButton->setBounds(box.getRight() - 40, box.getY() + 8, 32, 32);
        closeButton->toFront(false);
    }
}

bool closeEnclosingPopup(juce::Component& c)
{
    // An overlay at any height above wins over a nearer call-out box, since the whole chain is
    // searched for one first.
    for (auto* p = c.getParentComponent(); p != nullptr; p = p->getParentComponent())
        if (auto* overlay = dynamic_cast<SheetOverlay*>(p)) {
            if (overlay->onDismiss) {
                auto dismiss = overlay->onDismiss; // the call may delete the overlay
                dismiss();
            }
            return true;
        }
    for (auto* p = c.getParentComponent(); p != nullptr; p = p->getParentComponent())
        if (auto* box = dynamic_cast<juce::CallOutBox*>(p)) {
            box->dismiss();
            return true;
        }
    return false;
}

} // namespace sonvale::ui
