/*
 * Keeps a tally of short listening spells and raises a flag after three in one window; going off
 * air clears it.
 */
#include "plugin/uirules/ListenerDrops.h"

namespace sonvale::uirules {

void ListenerDrops::tick(bool streaming, int listeners)
{
    if (!streaming) {
        ticksWithListeners = quickDrops = windowTicks = 0;
        dropping = false;
        previousListeners = listeners;
        return;
    }
    if (listeners > 0)
        ++ticksWithListeners;
    if (listeners <= 0) {
        // previousListeners limits this to the tick of the fall; 59 ticks with listeners count as
        // quick, 60 do not.
        if (previousListeners > 0 && ticksWithListeners <= 59) {
            ++quickDrops;
            if (windowTicks == 0)
                windowTicks = 1;
        }
        ticksWithListeners = 0;
    }
    // Runs after the count, so a drop on the closing tick is wiped with the rest.
    if (windowTicks > 0 && windowTicks++ >= 900) {
        dropping = false;
        quickDrops = 0;
        windowTicks = 0;
    }
    if (quickDrops >= 3)
        dropping = true;
    previousListeners = listeners;
}

} // namespace sonvale::uirules
