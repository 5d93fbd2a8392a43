#pragma once
// Whether listeners may record, as the default for new plug-in instances:
// key "sonvale.recording.allowDefault" of the shared settings file, true
// when absent. Opens the file afresh per call. Thread: any (message in practice).
#include <juce_core/juce_core.h>

namespace sonvale::recdefault {

bool load();
void save(bool allow);
// Makes later calls use `file` instead of the shared file; an empty File restores it.
void setTestFile(const juce::File& file);

} // namespace sonvale::recdefault
