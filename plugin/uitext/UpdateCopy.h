#pragma once
// The words of the relay's minimum-version requirement for Remote: the
// sheet's and status notice's texts for uirules::updateNeed's answer, with the
// cutoff date in the given locale. Pure.
// Thread: message (translate reads the installed language).
#include "plugin/relay/MinVersion.h"

#include <juce_core/juce_core.h>

namespace sonvale::minversion {

struct UpdateCopy {
    bool needed = false;
    bool deadline = false;
    juce::String title, detail, primaryLabel, secondaryLabel, shortText;
};

// dateFormat: a locale tag for the date, empty for the system's.
[[nodiscard]] UpdateCopy updateCopy(const Requirement& requirement, const std::string& runningVersion,
                                    long long nowSeconds, const juce::String& dateFormat);

} // namespace sonvale::minversion
