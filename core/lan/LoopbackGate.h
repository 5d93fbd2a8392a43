#pragma once
// The loopback gate: a LAN server that listens on a loopback address for the
// companion network service proves itself to every client before the
// WebSocket upgrade. It sits on the accept-gate hooks
// (core/libdatachannel-hooks): each new connection must send a 24-byte
// challenge within 500 ms and gets the 40-byte proof of LoopbackProof.h,
// keyed with the secret the service gave this plug-in instance.
//
// A challenge that comes before the secret waits (the hooks ask again every
// few milliseconds until the connection's 500 ms are up), so it is answered as
// soon as the secret is set; one that waits in vain counts as expired. The
// counters tell the stream controller whether the service path works.
//
// Owner: the LAN server's core, one gate each. Threads: answer() and dropped()
// on the server's accept thread inside the registry lock (lock order: registry,
// then this gate's mutex); noteUpgrade/noteClosed on the WebSocket layer's
// threads; setSecret and stats on any thread. remove() never holds the gate's
// mutex while it calls into the registry.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sonvale {

struct LoopbackGateStats {
    std::uint32_t answered = 0;             // proofs sent
    std::uint32_t upgraded = 0;             // clients whose WebSocket opened
    std::uint32_t droppedBeforeUpgrade = 0; // lost before their WebSocket opened
    std::uint32_t consecutiveDrops = 0;     // such losses since the last upgrade
    std::uint32_t expiredWaiters = 0;       // challenges that waited 500 ms for a secret in vain
    std::uint32_t refused = 0;              // wrong length, wrong tag, failed computation
    bool hasSecret = false;
};

// True for "::1" exactly and for any text that begins with "127."; false for null.
bool isLoopbackBindAddress(const char* address);

class LoopbackGate {
public:
    static constexpr std::size_t kWaiterSlots = 16;
    static constexpr std::int32_t kTimeLimitMs = 500;
    // Monotonic time in nanoseconds.
    using Clock = std::function<std::int64_t()>;

    LoopbackGate();
    // Tests only: a clock of the test's own for the waiters' ages.
    explicit LoopbackGate(Clock clock);
    ~LoopbackGate();
    LoopbackGate(const LoopbackGate&) = delete;
    LoopbackGate& operator=(const LoopbackGate&) = delete;

    // Registers the gate for the port; false for port 0 or a full registry.
    [[nodiscard]] bool install(std::uint16_t port);
    // Unregisters the gate and wipes the secret. Counters stay.
    void remove();
    bool isActive() const { return active.load(); }

    // 32 bytes, or null to withdraw the secret. A new secret starts a fresh
    // count: waiters and counters are reset.
    void setSecret(const std::uint8_t* secret32);

    // The accept-gate callback, with the gate as context: 1 answered (40
    // bytes), 0 refused, -1 pending (no secret yet).
    static int answer(void* context, const std::uint8_t* challenge, std::size_t length, std::uint8_t* out,
                      std::size_t capacity, std::size_t* outLength);
    // The accept-gate dropped callback, with the gate as context.
    static void dropped(void* context);

    void noteUpgrade();
    void noteClosed(bool upgraded);

    LoopbackGateStats stats();

private:
    struct Waiter {
        bool inUse = false;
        std::uint8_t nonce[16] = {};
        std::int64_t since = 0;
    };

    int answerChallenge(const std::uint8_t* challenge, std::uint8_t* out, std::size_t* outLength);
    void sweepLocked(std::int64_t now);
    void dropWaiterLocked(const std::uint8_t* challenge);
    void resetCountsLocked();
    void countDropLocked();

    const Clock clock;
    std::mutex mutex; // guards everything below except `active`
    bool hasSecret = false;
    std::uint8_t secret[32] = {};
    std::uint16_t port = 0;
    bool installed = false;
    std::atomic<bool> active{false};
    std::array<Waiter, kWaiterSlots> waiters;
    std::uint32_t upgraded = 0;
    std::uint32_t droppedBeforeUpgrade = 0;
    std::uint32_t consecutiveDrops = 0;
    std::uint32_t expiredWaiters = 0;
    std::uint32_t answered = 0;
    std::uint32_t refused = 0;
};

} // namespace sonvale
