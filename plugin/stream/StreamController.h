#pragma once
// The stream engine of one plug-in instance. This file holds the members the
// audio pipeline needs: the pipeline slots and transport, the host binding,
// the drain thread with its format and loss counters, and the pipeline
// builders.
//
// Owner: the processor.
// Locks: the pipeline lock guards the pipelines and the transport; the host
// lock guards `host` and every read of the host ring. The two are never held
// together. Counters shared with other threads are atomics.
// No JUCE here: the processor is seen through sonvale::StreamHost.
#include "core/media/AudioCodec.h"
#include "plugin/engine/PipelineConfig.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc {
class WebSocket;
}

namespace sonvale {
class LanServerLink;
class StreamHost;
class TransmitterPipeline;
} // namespace sonvale

class StreamController {
public:
    explicit StreamController(sonvale::StreamHost* host, sonvale::LanServerLink* lanServer = nullptr);
    ~StreamController();
    StreamController(const StreamController&) = delete;
    StreamController& operator=(const StreamController&) = delete;

    // --- pipeline configuration ---------------------------------------------
    // Caller holds the host lock. A negative codecIndex reads the host's choice.
    [[nodiscard]] static sonvale::PipelineConfig buildPipelineConfig(const sonvale::StreamHost& host, int codecIndex);
    // Throws the codec's creation error.
    [[nodiscard]] static std::unique_ptr<sonvale::IEncoder> buildEncoder(const sonvale::PipelineConfig& config);

    // --- relay transport (the transport type stays private to the engine) ---
    static bool relayTransportOpen(const std::shared_ptr<void>& transport);
    static void relayTransportSetWs(const std::shared_ptr<void>& transport,
                                    const std::shared_ptr<rtc::WebSocket>& socket);

    // --- host binding --------------------------------------------------------
    void attachHost(sonvale::StreamHost* newHost);
    void detachHost() { attachHost(nullptr); }
    bool isAttached() const;
    std::mutex& hostLock() { return hostMutex; }

    // --- pipeline slots and the drain ----------------------------------------
    // Under the pipeline lock: installs (or, with nulls, removes) the running
    // pipeline and its transport.
    void setPipeline(std::shared_ptr<sonvale::TransmitterPipeline> pipeline, std::shared_ptr<void> transport);
    // Channel count and rates the drain converts to; read when the thread starts.
    void setDrainFormat(int channels, double hostRateHz, double codecRateHz);
    // Sets the run flag and starts the drain thread (after the encode thread).
    void startDrain();
    // Clears the run flag and joins the drain thread. Idempotent.
    void stopDrain();

    // Loss counters of the running stream.
    std::shared_ptr<std::atomic<std::uint64_t>> relayLossCell() const { return relaySkipped; }
    std::uint64_t hostDropTotal() const { return hostDrops.load(); }
    std::uint64_t pipelineDropTotal() const { return pipelineDrops.load(); }
    int dropPeriodCount() const { return dropPeriods.load(); }

private:
    void drainLoop();

    std::mutex pipelineMutex;
    std::shared_ptr<sonvale::TransmitterPipeline> pipeline;       // guarded by pipelineMutex
    std::shared_ptr<sonvale::TransmitterPipeline> secondPipeline; // guarded by pipelineMutex; never filled by a start
    std::shared_ptr<void> transport;                     // guarded by pipelineMutex

    // The LAN server's view for the drain's reports; may be null.
    sonvale::LanServerLink* lanServer;

    std::thread drainThread;
    std::atomic<bool> drainRunning{false};
    int drainChannels = 2;         // written before the drain starts
    double drainHostRate = 48000;  // written before the drain starts
    double drainCodecRate = 48000; // written before the drain starts

    std::shared_ptr<std::atomic<std::uint64_t>> relaySkipped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> hostDrops{0};
    std::atomic<std::uint64_t> pipelineDrops{0};
    std::atomic<int> dropPeriods{0};

    mutable std::mutex hostMutex;
    sonvale::StreamHost* host; // guarded by hostMutex; null while detached
};
