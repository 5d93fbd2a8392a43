#include "plugin/TestHooks.h"

#include "plugin/PluginProcessor.h"

namespace sonvale::testhooks {

void runHeadlessCheck(SonvaleProcessor& processor)
{
    juce::ignoreUnused(processor);
}

} // namespace sonvale::testhooks
