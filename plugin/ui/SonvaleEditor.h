#pragma once
// The plug-in's window: name and version, the input layout, the codec choice
// bound to the "codec" parameter, and one peak meter per input channel.
//
// Owner: the host (created by SonvaleProcessor::createEditor).
// Thread: message. Polls the processor's levels at 30 Hz.
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <memory>

class SonvaleProcessor;

class SonvaleEditor : public juce::AudioProcessorEditor, private juce::Timer {
public:
    explicit SonvaleEditor(SonvaleProcessor& processor);
    ~SonvaleEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;

    SonvaleProcessor& processor;
    juce::ComboBox codecBox;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> codecAttachment;
    std::array<float, 16> shownLevels {}; // decaying peak per channel, linear
    int shownChannels = 2;
};
