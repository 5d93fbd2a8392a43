/*
 * Runs the encode thread between the input ring and the transport. The loop sleeps until a whole
 * frame is buffered, encodes it into a reused packet list, and sendFrame passes that list to the
 * writer along with the history and a send callback. The running flag, checked around each wait
 * and after each frame, ends the loop.
 */
#include "plugin/engine/TransmitterPipeline.h"

#include "platform/Log.h"

#include <chrono>

namespace sonvale {
namespace {

FrameWriter::Format frameFormat(const PipelineConfig& c)
{
    return {c.codecKind(), c.channels, c.sampleRate, static_cast<std::uint32_t>(std::max(0, c.frameSize))};
}

} // namespace

std::uint32_t TransmitterPipeline::randomEpoch()
{
    return drawHistoryEpoch();
}

TransmitterPipeline::TransmitterPipeline(std::shared_ptr<IDataChannelTransport> transport_,
                                         std::unique_ptr<IEncoder> encoder_, const PipelineConfig& config)
    : transport(std::move(transport_)),
      encoder(std::move(encoder_)),
      cfg(config),
      ring(config.channels, RingBuffer::capacityFor(config.frameSize)),
      sendHistory(std::make_shared<SendHistory>(config.historyBytes, randomEpoch())),
      writer(frameFormat(config))
{
}

TransmitterPipeline::~TransmitterPipeline()
{
    stop();
}

void TransmitterPipeline::start()
{
    // A thread that has left its loop stays joinable until stop joins it, so start does nothing
    // before then.
    if (encodeThread.joinable())
        return;
    running.store(true);
    encodeThread = std::thread([this] { encodeLoop(); });
}

void TransmitterPipeline::stop()
{
    {
        // Clearing the flag under the mutex keeps the change from falling between the waiter's
        // check and its sleep, where the notification would be lost.
        std::lock_guard lock(waitMutex);
        running.exchange(false);
    }
    wake.notify_all();
    // A thread cannot join itself, so a call from the encode thread only clears the flag.
    if (encodeThread.joinable() && encodeThread.get_id() != std::this_thread::get_id())
        encodeThread.join();
}

void TransmitterPipeline::encodeLoop()
{
    const int channels = cfg.channels;
    const std::uint64_t frameSize = static_cast<std::uint64_t>(std::max(0, cfg.frameSize));
    std::vector<float> frame(frameSize * static_cast<std::uint64_t>(std::max(0, channels)));
    PacketList packets;

    if (ring.channels() != channels || frameSize == 0) {
        // Nothing could ever be read: leave instead of spinning on a ring
        // that never drains.
        log::writef(log::Level::error, log::Dest::systemLog,
                    "[Sonvale] encode: input ring has %d channels for a %d-channel stream (frame %d): not encoding",
                    ring.channels(), channels, cfg.frameSize);
        return;
    }

    while (running.load()) {
        {
            // notifyInput takes no lock, so its signal can come just before the sleep begins; the
            // time limit bounds that delay.
            std::unique_lock lock(waitMutex);
            wake.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                          [&] { return !running.load() || ring.available() >= frameSize; });
        }
        if (!running.load())
            return;
        // One wake-up may cover several frames: 2000 buffered samples per channel at frame size
        // 960 give two passes and leave 80.
        while (ring.read(frame.data(), frameSize)) {
            try {
                encoder->encodeInto(frame.data(), static_cast<int>(frameSize), channels, packets);
                sendFrame(packets);
            } catch (...) {
                // The failed frame has already left the ring, so the loop goes on with the next
                // one.
                encodeErrorCount.fetch_add(1, std::memory_order_relaxed);
            }
            if (!running.load())
                return;
        }
    }
}

void TransmitterPipeline::sendFrame(const PacketList& list)
{
    // Publishes the packet number however the frame ends, so stream health
    // never lags behind packets that already left.
    struct PublishSequence {
        TransmitterPipeline& p;
        ~PublishSequence() { p.sequenceCounter.store(p.writer.nextSequence(), std::memory_order_relaxed); }
    } publish{*this};
    IDataChannelTransport* out = transport.get();
    writer.writeFrame(list, sendHistory.get(), [out](const std::uint8_t* data, std::size_t size) {
        // With no transport the send is skipped, though the writer still receives the packets and
        // the history.
        if (out != nullptr)
            out->send(data, size);
    });
}

} // namespace sonvale
