/*
 * Hosts one SonvaleView in the plugin window, scales it and replaces it when the language changes.
 * The view keeps its unscaled size; a transform enlarges it and the editor's size follows, both
 * when the scale is set and when the view resizes itself. Open editors register in a list shared
 * across the process, so a language change in one reaches them all. A rebuild discards the view
 * but keeps the editor and its scale.
 */
#include "plugin/editor/SonvaleEditor.h"

#include "plugin/PluginProcessor.h"
#include "plugin/uikit/Palette.h"
#include "plugin/prefs/UiLanguage.h"
#include "plugin/prefs/UiScale.h"

#include <vector>

namespace {

// Message thread only.
std::vector<SonvaleEditor*>& openEditors()
{
    // Shared by all plugin instances in the process and unlocked, hence the thread rule above.
    static std::vector<SonvaleEditor*> list;
    return list;
}

} // namespace

SonvaleEditor::SonvaleEditor(SonvaleProcessor& p)
    : juce::AudioProcessorEditor(p), processor(p)
{
    // The language is applied before the view is built, so the view's texts start out in it.
    sonvale::uilanguage::applySavedChoice();
    SonvaleView::recordEditorOpened();
    view = std::make_unique<SonvaleView>(processor);
    // Must be loaded before attachView, which sizes the window by it.
    uiScale = sonvale::uiscale::load();
    setOpaque(true);
    setResizable(false, false);
    // The host's window gives the keyboard to its first control that takes
    // it, on a click that hit none or when the window gets the focus: none
    // of ours is one, so the host keeps its keys.
    setFocusContainerType(FocusContainerType::keyboardFocusContainer);
    attachView();
    openEditors().push_back(this);
}

SonvaleEditor::~SonvaleEditor()
{
    auto& list = openEditors();
    // Unregistered before the view goes, so a rebuild of all editors cannot reach one that is
    // being destroyed.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    view = nullptr;
}

void SonvaleEditor::attachView()
{
    // The view's callbacks hold a safe pointer, which turns null once the editor is deleted,
    // instead of a raw this.
    juce::Component::SafePointer<SonvaleEditor> self(this);
    view->onUiScaleChanged = [self](int percent) {
        if (self == nullptr)
            return;
        self->uiScale = sonvale::uiscale::sanitize(percent);
        self->fitToView();
    };
    view->currentUiScale = [self] { return self != nullptr ? self->uiScale : 100; };
    // Deferred because the call comes from inside the view that the rebuild destroys.
    view->onLanguageChanged = [self] { rebuildAllForLanguage(self.getComponent(), true); };
    addAndMakeVisible(*view);
    fitToView();
}

void SonvaleEditor::fitToView()
{
    // Moving or transforming the view calls childBoundsChanged, which leads back here; the flag
    // stops that recursion.
    if (fitting || view == nullptr)
        return;
    const juce::ScopedValueSetter<bool> guard(fitting, true);
    view->setTopLeftPosition(0, 0);
    const float s = static_cast<float>(uiScale) / 100.0f;
    view->setTransform(juce::AffineTransform::scale(s));
    // A 400 by 300 view at 125 percent gives a window of 500 by 375.
    setSize(juce::roundToInt(static_cast<float>(view->getWidth()) * s),
            juce::roundToInt(static_cast<float>(view->getHeight()) * s));
}

void SonvaleEditor::setUiScale(int percent)
{
    uiScale = sonvale::uiscale::sanitize(percent);
    fitToView();
}

void SonvaleEditor::paint(juce::Graphics& g)
{
    g.fillAll(Pal::Void);
}

void SonvaleEditor::resized() {}

std::unique_ptr<juce::ComponentTraverser> SonvaleEditor::createKeyboardFocusTraverser()
{
    return sonvale::ui::noDefaultFocusTraverser();
}

void SonvaleEditor::childBoundsChanged(juce::Component* child)
{
    if (child == view.get())
        fitToView();
}

int SonvaleEditor::openEditorCount()
{
    return static_cast<int>(openEditors().size());
}

juce::Array<SonvaleEditor*> SonvaleEditor::openEditorList()
{
    juce::Array<SonvaleEditor*> out;
    for (auto* e : openEditors())
        out.add(e);
    return out;
}

void SonvaleEditor::rebuildAllForLanguage(SonvaleEditor* requester, bool deferred)
{
    // Iterates over a copy, so the loop stays valid if the shared list changes during a rebuild.
    const auto editors = openEditors();
    for (auto* editor : editors) {
        const bool isRequester = editor == requester;
        if (!deferred) {
            editor->rebuildForLanguage(isRequester);
            continue;
        }
        // The editor may be closed before the posted message runs; the safe pointer then skips it.
        juce::Component::SafePointer<SonvaleEditor> weak(editor);
        juce::MessageManager::callAsync([weak, isRequester] {
            if (weak != nullptr && weak->view != nullptr)
                weak->rebuildForLanguage(isRequester);
        });
    }
}

void SonvaleEditor::rebuildForLanguage(bool reopenSettings)
{
    if (view != nullptr)
        removeChildComponent(view.get());
    // The old view is destroyed before the new one is created, so the two never exist side by side
    // on one processor.
    view = nullptr;
    view = std::make_unique<SonvaleView>(processor);
    attachView();
    // Only the editor where the language was chosen reopens its settings, by running the new
    // button's click handler.
    if (reopenSettings && view->settingsButton.onClick)
        view->settingsButton.onClick();
}
