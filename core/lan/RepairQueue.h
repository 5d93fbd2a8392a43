#pragma once
// The pacing rules of the LAN server's frame repair, kept apart from sockets
// so they can be driven by an injected clock.
//
// A client's queue holds the sequence ranges it asked for. A request is
// accepted at most every 250 ms and only while no more than 6000 frames wait;
// resends are paced by a token bucket filled at the repair rate (half the
// stream's byte rate, at least 32768 bytes/s) and holding at most 65536 bytes.
//
// Thread: a RepairQueue is guarded by the server's repair lock; the functions
// here are pure. Times are nanoseconds of the repair clock.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sonvale::server {

inline constexpr std::int64_t kRepairThrottleNs = 250000000;
inline constexpr std::uint64_t kRepairMaxPending = 6000;
inline constexpr double kRepairBurstBytes = 65536.0;
inline constexpr double kRepairMinRate = 32768.0;
// A client with more than this queued on its socket gets no repair traffic.
inline constexpr std::uint64_t kRepairMaxQueuedBytes = 65535;
// Frames one client gets per pass of the repair thread, so clients asking at
// once take turns instead of waiting for each other's whole runs.
inline constexpr int kRepairFramesPerPass = 8;

struct RepairQueue {
    using Range = std::pair<std::uint32_t, std::uint32_t>;

    std::deque<Range> ranges;            // pending, in request order
    std::uint64_t pending = 0;           // frames in ranges
    std::vector<Range> unavailableRuns;  // found gone while sending, not yet reported
    std::optional<std::int64_t> lastAccepted;
    std::int64_t lastService = 0;        // 0 until the first accepted request
    double tokens = 0.0;
    // The repair source the queued ranges refer to; a queue of an older
    // source is emptied before it is used, so no frame of another stream is sent.
    std::uint32_t sourceGeneration = 0;
    // The next frame is the first of a request: no frame of that request has
    // left yet, so it goes ahead of every other client's continuing run.
    bool requestStartsNext = false;

    // Accepts `available` (runs of frames found in the history) when the
    // throttle and the pending limit allow; false when the request is refused.
    bool tryAccept(std::int64_t now, const std::vector<Range>& available, std::uint64_t availableFrames);
    // Adds tokens for the time since the last fill, at `bytesPerSecond`.
    void refill(std::int64_t now, double bytesPerSecond);
    // Takes the next sequence number to resend; nullopt when nothing waits.
    std::optional<std::uint32_t> popNext();
    void clear();
};

// Bytes per second that repair may use: half the stream's byte rate, at least 32768.
double repairBytesPerSecond(const std::string& codec, int sampleRate, int channels, int bitrateKbps);

// One turn of the repair thread: send at most `maxFrames` of the client's queue.
struct RepairTurn {
    std::string clientId;
    int maxFrames = 0;
    bool first = false; // the first frame of a request, ahead of the runs
};

// What one pass has handed out so far. A pass gives each client at most
// kRepairFramesPerPass frames: first a single frame to every client whose next
// frame begins a request, then the rest of each client's share in id order.
struct RepairPass {
    std::map<std::string, int> granted; // frames handed out this pass
    std::set<std::string> firstTried;   // had a first-frame turn this pass
    std::set<std::string> continued;    // had its continuing turn this pass

    // The next turn, asked again before each turn so a request accepted in
    // the middle of a pass gets its first frame before any further run
    // continues; nullopt ends the pass. Call with the repair lock held.
    std::optional<RepairTurn> next(const std::map<std::string, RepairQueue>& queues);
};

} // namespace sonvale::server
