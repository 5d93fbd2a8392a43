#pragma once
// Which words the status line has for listeners the relay turned away: only
// a recent refusal (at most 60 s old) of a reason the user can act on.
// Thread: any.
#include "plugin/relay/ListenerRefused.h"

namespace sonvale::uirules {

inline constexpr long long kRecentRefusalMs = 60000;

enum class RefusedMessage {
    None,
    StreamFullAtLimit, // session_full with a limit above 0
    StreamFull,        // session_full, limit unknown
    SharedNetworkFull, // network_full
    TooManyTries,      // rate_limited
    TurnedAway,        // other
};

struct RefusedWords {
    RefusedMessage message = RefusedMessage::None;
    int count = 0; // the summary's total
    int limit = 0; // the summary's limit

    bool operator==(const RefusedWords&) const = default;
};

// `ageMs`: milliseconds since the last refusal, -1 when there was none.
// None unless the summary is present, its reason is 0, 2, 3 or 7 and
// 0 <= ageMs <= kRecentRefusalMs.
[[nodiscard]] RefusedWords refusedWords(const listenerrefused::Summary& summary, long long ageMs);

} // namespace sonvale::uirules
