#pragma once
// Binds the codec box to the "codec" parameter by item id: id = choice index
// + 1. JUCE's stock attachment maps by item position, which breaks as soon as
// the list is filtered (Remote offers only the Opus choices).
// Thread: message.
#include <juce_audio_processors/juce_audio_processors.h>

namespace sonvale::ui {

class CodecAttachment : private juce::ComboBox::Listener {
public:
    CodecAttachment(juce::RangedAudioParameter& parameter, juce::ComboBox& box);
    ~CodecAttachment() override;
    CodecAttachment(const CodecAttachment&) = delete;
    CodecAttachment& operator=(const CodecAttachment&) = delete;

    // Selects the parameter's current choice without notifying anyone (after
    // the owner refilled the items).
    void refresh();

private:
    void comboBoxChanged(juce::ComboBox*) override;
    void parameterChanged(float index);

    juce::ComboBox& box;
    juce::ParameterAttachment attachment;
    bool ignoreBox = false;
};

} // namespace sonvale::ui
