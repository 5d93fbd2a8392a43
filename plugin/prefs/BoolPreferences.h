#pragma once
// The yes/no preferences of the shared settings file, each true when absent:
//   sonvale::recdefault   "sonvale.recording.allowDefault"  whether listeners
//                         may record, as the default for new plug-in instances;
//   sonvale::stopconfirm  "sonvale.stopConfirm.ask"  ask before stopping a
//                         stream that has listeners.
// Each opens the file afresh per call under its own lock and may be pointed
// at a test file. Thread: any (message in practice).
#include <juce_core/juce_core.h>

namespace sonvale::recdefault {

[[nodiscard]] bool load();
void save(bool allow);
// Makes later calls use `file` instead of the shared file; an empty File restores it.
void setTestFile(const juce::File& file);

} // namespace sonvale::recdefault

namespace sonvale::stopconfirm {

[[nodiscard]] bool shouldAsk();
void setShouldAsk(bool ask);
// Makes later calls use `file` instead of the shared file; an empty File restores it.
void setTestFile(const juce::File& file);

} // namespace sonvale::stopconfirm
