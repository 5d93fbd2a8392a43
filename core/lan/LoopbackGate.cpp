/*
 * Answers the accept hooks' challenges for one port with a proof keyed by the current secret, and
 * counts how the connections fared. install() registers the static callbacks answer() and
 * dropped() with the gate as context. answer() checks the form and hands on to answerChallenge(),
 * which writes the proof or, without a secret, parks the nonce in a waiter slot. One mutex guards
 * the secret, the slots and the counters, while the atomic `active` lets reports to an inactive
 * gate return without it. Methods ending in Locked expect the caller to hold that mutex.
 */
#include "core/lan/LoopbackGate.h"

#include "core/lan/LoopbackProof.h"
#include "core/libdatachannel-hooks/Hooks.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace sonvale {

namespace loopproof = net::loopproof;

namespace {

// 500 ms * 1000000 = 500000000 ns, the same limit install() passes to the hooks.
constexpr std::int64_t kWaitNs = std::int64_t{LoopbackGate::kTimeLimitMs} * 1000000;

std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool isLoopbackBindAddress(const char* address)
{
    if (!address)
        return false;
    const std::string_view text(address);
    // substr stops at the end of the text, so one shorter than four characters is compared whole
    // and does not throw. "localhost" gives false.
    return text == "::1" || text.substr(0, 4) == "127.";
}

LoopbackGate::LoopbackGate() : LoopbackGate(Clock(monotonicNs))
{
}

// Calling an empty function would throw, so the steady clock takes its place.
LoopbackGate::LoopbackGate(Clock c) : clock(c ? std::move(c) : Clock(monotonicNs))
{
}

LoopbackGate::~LoopbackGate()
{
    remove();
}

bool LoopbackGate::install(std::uint16_t newPort)
{
    if (newPort == 0)
        return false;
    {
        // The port is part of the proof, so it is stored before registration lets the accept
        // thread call answer().
        std::lock_guard lock(mutex);
        port = newPort;
    }
    const bool registered =
        sonvale_ldc_set_accept_gate(newPort, &LoopbackGate::answer, this,
                                    static_cast<unsigned>(loopproof::kChallengeBytes), kTimeLimitMs) == 1;
    if (registered)
        sonvale_ldc_set_accept_dropped(newPort, &LoopbackGate::dropped, this);
    {
        std::lock_guard lock(mutex);
        installed = registered;
    }
    active.store(registered);
    return registered;
}

void LoopbackGate::remove()
{
    // Cleared first, so a drop, close or upgrade reported from here on leaves the counters alone.
    active.store(false);
    std::uint16_t installedPort = 0;
    {
        std::lock_guard lock(mutex);
        if (installed)
            installedPort = port;
    }
    if (installedPort != 0) {
        // Not under the gate's lock: the accept thread takes the registry
        // lock first and then ours.
        sonvale_ldc_set_accept_gate(installedPort, nullptr, nullptr, 0, 0);
        std::lock_guard lock(mutex);
        installed = false;
    }
    // The lock above ended with its block; std::mutex must not be locked twice by one thread.
    std::lock_guard lock(mutex);
    loopproof::secureZero(secret, sizeof secret);
    hasSecret = false;
}

void LoopbackGate::setSecret(const std::uint8_t* secret32)
{
    std::lock_guard lock(mutex);
    if (secret32 == nullptr) {
        loopproof::secureZero(secret, sizeof secret);
        hasSecret = false;
        return;
    }
    std::memcpy(secret, secret32, sizeof secret);
    hasSecret = true;
    // A challenge still waiting is asked again and then finds the secret, so emptying its slot
    // keeps it from counting as expired.
    for (auto& w : waiters)
        w = Waiter{};
    resetCountsLocked();
}

int LoopbackGate::answer(void* context, const std::uint8_t* challenge, std::size_t length, std::uint8_t* out,
                         std::size_t capacity, std::size_t* outLength)
{
    if (context == nullptr || challenge == nullptr || out == nullptr || outLength == nullptr)
        return 0;
    *outLength = 0;
    auto* gate = static_cast<LoopbackGate*>(context);
    // The length is tested first, so the tag comparison reads only bytes the challenge has.
    if (length != loopproof::kChallengeBytes || capacity < loopproof::kProofBytes ||
        !loopproof::equalConstantTime(challenge, loopproof::kChallengeMagic, loopproof::kTagBytes)) {
        std::lock_guard lock(gate->mutex);
        ++gate->refused;
        return 0;
    }
    return gate->answerChallenge(challenge, out, outLength);
}

int LoopbackGate::answerChallenge(const std::uint8_t* challenge, std::uint8_t* out, std::size_t* outLength)
{
    std::lock_guard lock(mutex);
    const std::int64_t now = clock();
    sweepLocked(now);
    const std::uint8_t* nonce = challenge + loopproof::kTagBytes;
    if (hasSecret) {
        dropWaiterLocked(challenge);
        if (!loopproof::answerChallenge(challenge, loopproof::kChallengeBytes, secret, port, out)) {
            ++refused;
            return 0;
        }
        *outLength = loopproof::kProofBytes;
        ++answered;
        return 1;
    }
    Waiter* slot = nullptr;
    for (auto& w : waiters) {
        // `since` is not refreshed: a nonce first asked at 0 ms and again at 5 ms still expires at
        // 500 ms. The scan goes on past a free slot because the nonce may sit in a later one.
        if (w.inUse && std::memcmp(w.nonce, nonce, sizeof w.nonce) == 0)
            return -1; // already waiting: asked again by the accept loop
        if (!w.inUse && slot == nullptr)
            slot = &w;
    }
    if (slot == nullptr) {
        // All in use: the oldest gives way, without counting as expired.
        slot = &waiters[0];
        for (auto& w : waiters)
            if (w.since < slot->since)
                slot = &w;
    }
    slot->inUse = true;
    std::memcpy(slot->nonce, nonce, sizeof slot->nonce);
    slot->since = now;
    return -1;
}

void LoopbackGate::dropped(void* context)
{
    auto* gate = static_cast<LoopbackGate*>(context);
    if (gate == nullptr || !gate->active.load())
        return;
    std::lock_guard lock(gate->mutex);
    gate->countDropLocked();
}

void LoopbackGate::noteUpgrade()
{
    if (!active.load())
        return;
    std::lock_guard lock(mutex);
    ++upgraded;
    consecutiveDrops = 0;
}

void LoopbackGate::noteClosed(bool wasUpgraded)
{
    if (wasUpgraded || !active.load())
        return;
    std::lock_guard lock(mutex);
    countDropLocked();
}

LoopbackGateStats LoopbackGate::stats()
{
    std::lock_guard lock(mutex);
    // Waiters past their limit are counted here even when no further challenge arrives to trigger
    // the sweep.
    sweepLocked(clock());
    LoopbackGateStats s;
    s.answered = answered;
    s.upgraded = upgraded;
    s.droppedBeforeUpgrade = droppedBeforeUpgrade;
    s.consecutiveDrops = consecutiveDrops;
    s.expiredWaiters = expiredWaiters;
    s.refused = refused;
    s.hasSecret = hasSecret;
    return s;
}

void LoopbackGate::sweepLocked(std::int64_t now)
{
    for (auto& w : waiters) {
        if (w.inUse && now - w.since >= kWaitNs) {
            w = Waiter{};
            ++expiredWaiters;
        }
    }
}

void LoopbackGate::dropWaiterLocked(const std::uint8_t* challenge)
{
    const std::uint8_t* nonce = challenge + loopproof::kTagBytes;
    for (auto& w : waiters)
        if (w.inUse && std::memcmp(w.nonce, nonce, sizeof w.nonce) == 0)
            w = Waiter{};
}

void LoopbackGate::resetCountsLocked()
{
    upgraded = 0;
    droppedBeforeUpgrade = 0;
    consecutiveDrops = 0;
    expiredWaiters = 0;
    answered = 0;
    refused = 0;
}

// Drop, drop, upgrade, drop leaves droppedBeforeUpgrade at 3 and consecutiveDrops at 1, because
// noteUpgrade() clears only the streak.
void LoopbackGate::countDropLocked()
{
    ++droppedBeforeUpgrade;
    ++consecutiveDrops;
}

} // namespace sonvale
