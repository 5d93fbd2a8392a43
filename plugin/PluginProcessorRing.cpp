#include "plugin/PluginProcessor.h"

// The host ring's writer side (audio thread, no locks) and its reader for the
// drain thread. The ring, the bounce detector and the pacing are the engine's
// HostStreamFeed; this file feeds it what only the framework knows.

bool SonvaleProcessor::updateOfflineBounce(int numSamples)
{
    return streamFeed.detector.update(numSamples, getSampleRate(), isNonRealtime());
}

void SonvaleProcessor::feedStream(const juce::AudioBuffer<float>* block, int channels, int numSamples)
{
    const sonvale::HostStreamFeed::Context context { getSampleRate(), isNonRealtime(), isStreamingAudio() };
    if (block == nullptr) {
        streamFeed.feed(nullptr, 0, channels, numSamples, context);
        return;
    }
    streamFeed.feed(block->getArrayOfReadPointers(), block->getNumChannels(), channels, numSamples, context);
}

int SonvaleProcessor::writeToRing(const juce::AudioBuffer<float>* block, int channels, int numSamples, bool fadeIn,
                                  bool fadeOut)
{
    if (block == nullptr)
        return hostRing.write(nullptr, 0, channels, numSamples, fadeIn, fadeOut);
    return hostRing.write(block->getArrayOfReadPointers(), block->getNumChannels(), channels, numSamples, fadeIn,
                          fadeOut);
}

int SonvaleProcessor::readFromRingBuffer(float* destination, int maxFrames, int maxChannels, int& channelsOut)
{
    return hostRing.read(destination, maxFrames, maxChannels, preparedChannels.load(), channelsOut);
}
