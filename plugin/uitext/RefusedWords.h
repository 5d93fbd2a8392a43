#pragma once
// What the status line says about listeners the relay turned away: a body
// sentence for the notices list and a short headline. Which words, and when,
// is uirules::refusedWords; here they are translated and filled in.
// Thread: any; pure apart from the translation lookup.
#include "plugin/relay/ListenerRefused.h"

#include <juce_core/juce_core.h>

namespace sonvale::listenerrefused {

struct Words {
    juce::String body;
    juce::String headline;

    bool operator==(const Words&) const = default;
};

// `ageMs`: milliseconds since the last refusal, -1 when there was none.
// Both texts empty unless the summary is present, its reason is 0, 2, 3 or 7
// and 0 <= ageMs <= 60000. "{count}" is the summary's total, "{limit}" its
// limit.
[[nodiscard]] Words wordsFor(const Summary& summary, long long ageMs);

} // namespace sonvale::listenerrefused
