#pragma once
// The plug-in's window: owns one SonvaleView and shows it enlarged by the
// user's UI scale (100, 125 or 150 %). The host cannot resize it: its size
// follows the view (which widens for more than four channels) and the scale.
// A change of UI language rebuilds the view of every open editor, since
// texts are translated when components are built.
//
// Owner: the host (created by SonvaleProcessor::createEditor); the processor
// and any running stream outlive it. Thread: message.
#include "plugin/editor/SonvaleView.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class SonvaleProcessor;

class SonvaleEditor : public juce::AudioProcessorEditor {
public:
    explicit SonvaleEditor(SonvaleProcessor& processor);
    ~SonvaleEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void childBoundsChanged(juce::Component* child) override;
    // No default pick: see sonvale::ui::noDefaultFocusTraverser.
    std::unique_ptr<juce::ComponentTraverser> createKeyboardFocusTraverser() override;

    void attachView();
    void fitToView();
    // Keeps the sanitised scale and refits; does not store the preference.
    void setUiScale(int percent);
    [[nodiscard]] SonvaleView* getView() const { return view.get(); }

    [[nodiscard]] static int openEditorCount();
    // The open editors, oldest first (tests and the test host's scripting).
    [[nodiscard]] static juce::Array<SonvaleEditor*> openEditorList();
    static void rebuildAllForLanguage(SonvaleEditor* requester, bool deferred);
    void rebuildForLanguage(bool reopenSettings);

private:
    SonvaleProcessor& processor;
    std::unique_ptr<SonvaleView> view;
    int uiScale = 100;
    bool fitting = false;
};
