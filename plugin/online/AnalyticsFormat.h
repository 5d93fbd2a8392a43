#pragma once
// The process-wide plug-in format name that every usage event carries.
// Thread: any.
#include <juce_core/juce_core.h>

namespace sonvale::analytics {

// Stores the format name ("VST3" for the VST3 wrapper); "Unknown" until the
// first call.
void setPluginFormat(const juce::String& format);
juce::String pluginFormat();

} // namespace sonvale::analytics
