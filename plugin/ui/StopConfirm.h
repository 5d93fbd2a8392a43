#pragma once
// Whether to ask before stopping a stream that has listeners: key
// "sonvale.stopConfirm.ask" of the shared settings file, true when absent.
// Opens the file afresh per call. Thread: any (message in practice).
#include <juce_core/juce_core.h>

namespace sonvale::stopconfirm {

bool shouldAsk();
void setShouldAsk(bool ask);
// Makes later calls use `file` instead of the shared file; an empty File restores it.
void setTestFile(const juce::File& file);

} // namespace sonvale::stopconfirm
