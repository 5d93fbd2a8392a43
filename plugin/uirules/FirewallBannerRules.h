#pragma once
// The main view's firewall banner as a state machine, ticked at the view's
// rate: it appears while a live Wi-Fi stream has the engine's LAN-unreachable
// notice, goes once a listener connects or the stream ends, and a re-check
// that sees no listener within 30 s gives up (the texts then say so).
// Thread: any (pure).
#include <cstdint>

namespace sonvale::uirules {

enum class FirewallBannerState { Hidden, Shown, Checking, GaveUp };

inline constexpr std::uint32_t kFirewallRecheckMs = 30000;

struct FirewallBannerTick {
    bool wifiLive = false;
    bool lanUnreachable = false; // the engine's notice is up
    bool listenerConnected = false;
    std::uint32_t now = 0;            // wrapping millisecond counter
    std::uint32_t checkStartedAt = 0; // when "Check again" was pressed
};

struct FirewallBannerStep {
    FirewallBannerState state = FirewallBannerState::Hidden;
    bool ended = false;    // the stream stopped being a live Wi-Fi stream while the banner was up
    bool appeared = false; // shown by this tick
    bool fixed = false;    // a listener got through while it was up
};

[[nodiscard]] FirewallBannerStep stepFirewallBanner(FirewallBannerState state, const FirewallBannerTick& tick);

// "Check again": a banner that is up starts checking; a hidden one stays so.
[[nodiscard]] FirewallBannerState checkFirewallAgain(FirewallBannerState state);

} // namespace sonvale::uirules
