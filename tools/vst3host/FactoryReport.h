#pragma once
// Reads a VST3 module's factory the way a host scans it, through the SDK's
// own interfaces (IPluginFactory, IPluginFactory2, IPluginFactory3), without
// JUCE's hosting layer: factory info, class count, and per class the PClassInfo2
// fields plus the UTF-16 form when the factory offers it.
#include <juce_core/juce_core.h>

namespace sonvale::vst3host {

// Loads <bundle>/Contents/x86_64-linux/<name>.so, calls ModuleEntry,
// GetPluginFactory, reads everything, releases and calls ModuleExit.
// On failure the result holds "error" with a readable text.
juce::var readFactory(const juce::File& bundle);

} // namespace sonvale::vst3host
