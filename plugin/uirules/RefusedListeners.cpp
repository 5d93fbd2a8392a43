/*
 * Picks a message for the last refusal from its age and reason code, and passes the summary's
 * total and limit along with it. Unlisted reasons give the same empty result as an old refusal.
 */
#include "plugin/uirules/RefusedListeners.h"

namespace sonvale::uirules {

RefusedWords refusedWords(const listenerrefused::Summary& summary, long long ageMs)
{
    // Taken as unsigned, so "no refusal yet" (-1) is never recent.
    if (!summary.present || static_cast<unsigned long long>(ageMs) > static_cast<unsigned long long>(kRecentRefusalMs))
        return {};
    RefusedMessage message = RefusedMessage::None;
    switch (summary.reason) {
    // The message that names the limit needs one above 0.
    case 0: message = summary.limit > 0 ? RefusedMessage::StreamFullAtLimit : RefusedMessage::StreamFull; break;
    case 2: message = RefusedMessage::SharedNetworkFull; break;
    case 3: message = RefusedMessage::TooManyTries; break;
    case 7: message = RefusedMessage::TurnedAway; break;
    default: return {};
    }
    return { message, summary.total, summary.limit };
}

} // namespace sonvale::uirules
