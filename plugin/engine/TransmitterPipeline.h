#pragma once
// The encode-and-send engine of one stream: the drain thread writes
// interleaved float audio at the stream rate into the input ring; the encode
// thread cuts 20 ms frames, encodes each, frames every packet with the 22-byte
// header, keeps it in the repair history and hands it to the transport.
//
// Owner: the stream controller (shared pointer; the drain holds one for a
// pass). The history is shared with the LAN server.
// Threads: `start`/`stop` from the controller's threads; `pushInput`/`notifyInput`
// from the drain thread (single producer); the encode thread is the only one
// that touches the encoder, the frame writer, the history's writer side and
// the transport. Encoder and transport exceptions are caught per frame and
// counted; a frame that fails uses no sequence number.
#include "core/media/AudioCodec.h"
#include "core/media/AudioFrame.h"
#include "core/media/SendHistory.h"
#include "plugin/engine/DataChannelTransport.h"
#include "plugin/engine/PipelineConfig.h"
#include "plugin/engine/RingBuffer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace sonvale {

class TransmitterPipeline {
public:
    // Longest the encode thread sleeps without a notification.
    static constexpr int kWaitMs = 50;

    // Takes the encoder, copies the config, builds the input ring and a
    // history of config.historyBytes under a fresh random epoch. Idle until start.
    TransmitterPipeline(std::shared_ptr<IDataChannelTransport> transport, std::unique_ptr<IEncoder> encoder,
                        const PipelineConfig& config);
    // Stops the encode thread when it still runs.
    ~TransmitterPipeline();
    TransmitterPipeline(const TransmitterPipeline&) = delete;
    TransmitterPipeline& operator=(const TransmitterPipeline&) = delete;

    // One 32-bit draw from /dev/urandom (drawHistoryEpoch).
    static std::uint32_t randomEpoch();

    // Sets the running flag and starts the encode thread (once).
    void start();
    // Clears the flag, wakes and joins the encode thread. Idempotent. A frame
    // that sits partly in the ring is never encoded.
    void stop();
    bool isRunning() const { return running.load(); }

    // Drain thread: the input ring and the wake-up after writing to it.
    RingBuffer& inputRing() { return ring; }
    void notifyInput() { wake.notify_one(); }

    const PipelineConfig& config() const { return cfg; }
    const std::shared_ptr<SendHistory>& history() const { return sendHistory; }
    // Any thread: the next packet number (for stream health).
    std::uint32_t nextSequence() const { return sequenceCounter.load(std::memory_order_relaxed); }
    std::uint64_t encodeErrors() const { return encodeErrorCount.load(std::memory_order_relaxed); }

private:
    void encodeLoop();
    void sendFrame(const PacketList& packets);

    std::shared_ptr<IDataChannelTransport> transport;
    std::unique_ptr<IEncoder> encoder;
    PipelineConfig cfg;
    RingBuffer ring;
    std::shared_ptr<SendHistory> sendHistory;
    FrameWriter writer;

    std::thread encodeThread;
    std::atomic<bool> running{false};
    std::mutex waitMutex;
    std::condition_variable wake;

    std::atomic<std::uint32_t> sequenceCounter{0};
    std::atomic<std::uint64_t> encodeErrorCount{0};
};

} // namespace sonvale
