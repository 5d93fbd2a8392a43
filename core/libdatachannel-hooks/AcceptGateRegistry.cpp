// The process-wide registry of accept gates, keyed by port.
#include "core/libdatachannel-hooks/AcceptGateRegistry.h"
#include "core/libdatachannel-hooks/Hooks.h"

#include <array>
#include <mutex>

namespace {

struct GateEntry {
    uint16_t port = 0;
    sonvale_ldc_accept_gate_fn gate = nullptr; // null = entry free
    void* context = nullptr;
    unsigned challengeLength = 0;
    int32_t timeoutMs = 0;
    sonvale_ldc_accept_dropped_fn dropped = nullptr;
    void* droppedContext = nullptr;
};

// Constant-initialised with free entries, so a setter called during another module's static
// initialisation already finds a usable table.
std::array<GateEntry, sonvale::ldchooks::kMaxGates> gSonvaleGates; // guarded by sonvaleGateMutex()

std::mutex& sonvaleGateMutex()
{
    static std::mutex m;
    return m;
}

// The caller must hold the mutex, and the pointer is good only while it is held. The gate test
// comes first because a free entry has port 0 and would otherwise match a lookup of port 0.
GateEntry* findLocked(uint16_t port)
{
    for (auto& e : gSonvaleGates)
        if (e.gate != nullptr && e.port == port)
            return &e;
    return nullptr;
}

} // namespace

extern "C" int sonvale_ldc_set_accept_gate(uint16_t port, sonvale_ldc_accept_gate_fn gate, void* context,
                                           unsigned challengeLength, int32_t timeoutMs)
{
    std::lock_guard lock(sonvaleGateMutex());
    // Clearing the old entry first keeps one entry per port and frees its slot, so a port can be
    // given a new gate even when all 64 entries are taken.
    if (GateEntry* old = findLocked(port))
        *old = GateEntry{};
    if (gate == nullptr)
        return 1;
    if (timeoutMs <= 0 || port == 0 || challengeLength < 1 || challengeLength > sonvale::ldchooks::kMaxChallengeBytes)
        return 0;
    for (auto& e : gSonvaleGates) {
        if (e.gate == nullptr) {
            e = GateEntry{port, gate, context, challengeLength, timeoutMs, nullptr, nullptr};
            return 1;
        }
    }
    return 0;
}

extern "C" int sonvale_ldc_set_accept_dropped(uint16_t port, sonvale_ldc_accept_dropped_fn dropped, void* context)
{
    std::lock_guard lock(sonvaleGateMutex());
    GateEntry* e = findLocked(port);
    if (e == nullptr)
        return 0;
    // A null callback is accepted and turns the notification off.
    e->dropped = dropped;
    e->droppedContext = context;
    return 1;
}

namespace sonvale::ldchooks {

std::optional<GateTerms> gateFor(uint16_t port)
{
    std::lock_guard lock(sonvaleGateMutex());
    const GateEntry* e = findLocked(port);
    if (e == nullptr)
        return std::nullopt;
    // Returned by value, so the terms stay usable after the lock is released; the gate itself may
    // be gone by the time askGate runs.
    return GateTerms{e->challengeLength, e->timeoutMs};
}

GateVerdict askGate(uint16_t port, const uint8_t* challenge, std::size_t length, uint8_t* out,
                    std::size_t* outLength)
{
    std::lock_guard lock(sonvaleGateMutex());
    const GateEntry* e = findLocked(port);
    // gateFound stays false here, which keeps a missing gate apart from a callback that returned
    // 0.
    if (e == nullptr)
        return {};
    // Since the callback runs under the lock, a setter on another thread waits for it. Once a
    // removal has returned, the old callback is no longer running with its context.
    return {true, e->gate(e->context, challenge, length, out, kAnswerCapacity, outLength)};
}

void noteDropped(uint16_t port)
{
    std::lock_guard lock(sonvaleGateMutex());
    const GateEntry* e = findLocked(port);
    if (e != nullptr && e->dropped != nullptr)
        e->dropped(e->droppedContext);
}

} // namespace sonvale::ldchooks
