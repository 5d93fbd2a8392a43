#pragma once
// The accept thread of one WebSocket server. Ungated connections are handed
// over at once. On a port with an accept gate (core/libdatachannel-hooks), a
// new connection is held (at most kMaxHeld) until it has sent its challenge;
// the gate's answer is sent and only then is it handed over, with the bytes
// after the challenge still unread. Silent, slow or refused connections are
// closed; a connection lost after its answer was computed is reported to the
// gate's dropped callback.
//
// Owner: WebSocketServer. Thread: run() on the accept thread; stop() from any
// other thread. The held table is touched by the accept thread only.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace rtc::impl {

class AcceptLoop {
public:
    static constexpr int kMaxHeld = 8;
    static constexpr int kPendingRecheckMs = 10;

    // `handOver` takes ownership of the descriptor, or throws (the loop then
    // closes it). Throws std::runtime_error when no descriptor is left for the
    // loop's own wake-up.
    AcceptLoop(int listenFd, uint16_t port, std::function<void(int fd)> handOver);
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    void run();
    // Makes run() return soon; does not wait.
    void stop();

private:
    struct Held {
        int fd = -1;
        int64_t deadlineNs = 0;
        unsigned expected = 0;
        unsigned received = 0;
        bool complete = false;
        uint8_t challenge[64] = {};
    };

    // False when accepting failed for good (the loop then ends).
    bool acceptOne(int64_t nowNs);
    void visit(Held& slot, bool readable, int64_t nowNs);
    void release(Held& slot, bool close);
    void dropAll();
    bool giveTo(int fd);

    const int listenFd;
    const uint16_t port;
    const std::function<void(int)> handOver;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::array<Held, kMaxHeld> held; // accept thread only
};

} // namespace rtc::impl
