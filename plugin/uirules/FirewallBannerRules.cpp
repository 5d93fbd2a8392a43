/*
 * Advances the banner by one tick from the state passed in and keeps nothing itself. Within a tick
 * a connected listener beats both showing and the timeout, so appeared and fixed can both be true
 * with the state Hidden.
 */
#include "plugin/uirules/FirewallBannerRules.h"

namespace sonvale::uirules {

FirewallBannerStep stepFirewallBanner(FirewallBannerState state, const FirewallBannerTick& tick)
{
    FirewallBannerStep step;
    if (!tick.wifiLive) {
        step.ended = state != FirewallBannerState::Hidden;
        return step;
    }
    step.state = state;
    if (tick.lanUnreachable && step.state == FirewallBannerState::Hidden) {
        step.state = FirewallBannerState::Shown;
        step.appeared = true;
    }
    if (step.state != FirewallBannerState::Hidden && tick.listenerConnected) {
        step.state = FirewallBannerState::Hidden;
        step.fixed = true;
    }
    // Unsigned subtraction survives the counter wrapping: a check started at 4294967000 with now
    // at 29704 gives 30000, which gives up.
    if (step.state == FirewallBannerState::Checking && tick.now - tick.checkStartedAt >= kFirewallRecheckMs)
        step.state = FirewallBannerState::GaveUp;
    return step;
}

FirewallBannerState checkFirewallAgain(FirewallBannerState state)
{
    return state != FirewallBannerState::Hidden ? FirewallBannerState::Checking : state;
}

} // namespace sonvale::uirules
