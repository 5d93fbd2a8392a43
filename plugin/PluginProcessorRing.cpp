#include "PluginProcessor.h"

// The host ring's writer side (audio thread, no locks).

void SonvaleProcessor::feedStream(const juce::AudioBuffer<float>* block, int channels, int numSamples)
{
    juce::ignoreUnused(block, channels, numSamples);
    // Only a running stream drains the ring, so nothing is written while none
    // runs. The ring writer and the offline-bounce pacing sit below this line
    // and come with the stream's drain thread.
    if (!isStreamingAudio())
        return;
}
