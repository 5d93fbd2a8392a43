#include "TestHooks.h"

#include "PluginProcessor.h"

namespace sonvale::testhooks {

void runHeadlessCheck(SonvaleProcessor& processor)
{
    juce::ignoreUnused(processor);
}

} // namespace sonvale::testhooks
