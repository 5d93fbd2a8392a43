#pragma once
// The editor's scale in percent: key "sonvale.ui.scale" of the shared
// settings file, 100 when absent, always one of kSteps.
// Opens the file afresh per call. Thread: any (message in practice).
#include <juce_core/juce_core.h>

#include <array>

namespace sonvale::uiscale {

inline constexpr std::array<int, 3> kSteps { 100, 125, 150 };

// The nearest step: up to 112 gives 100, 113 to 137 gives 125, from 138 on
// 150. Defined for every int, including the extremes a hand-edited file holds.
[[nodiscard]] int sanitize(int percent);
[[nodiscard]] int load();
void save(int percent);
// Makes later calls use `file` instead of the shared file; an empty File restores it.
void setTestFile(const juce::File& file);

} // namespace sonvale::uiscale
