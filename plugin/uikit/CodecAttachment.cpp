/*
 * Moves the codec choice both ways: a parameter change selects item index + 1 in the box, and a
 * pick in the box is written back as id - 1 in one gesture.
 */
#include "plugin/uikit/CodecAttachment.h"

namespace sonvale::ui {

CodecAttachment::CodecAttachment(juce::RangedAudioParameter& parameter, juce::ComboBox& b)
    : box(b), attachment(parameter, [this](float v) { parameterChanged(v); }, nullptr)
{
    box.addListener(this);
    attachment.sendInitialUpdate();
}

CodecAttachment::~CodecAttachment()
{
    box.removeListener(this);
}

void CodecAttachment::refresh()
{
    attachment.sendInitialUpdate();
}

void CodecAttachment::parameterChanged(float index)
{
    const juce::ScopedValueSetter<bool> guard(ignoreBox, true);
    box.setSelectedId(juce::roundToInt(index) + 1, juce::dontSendNotification);
}

void CodecAttachment::comboBoxChanged(juce::ComboBox*)
{
    // Id 0 means no item is selected; returning then keeps index -1 from reaching the parameter.
    const int id = box.getSelectedId();
    if (ignoreBox || id <= 0)
        return;
    attachment.setValueAsCompleteGesture(static_cast<float>(id - 1));
}

} // namespace sonvale::ui
