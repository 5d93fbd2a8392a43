// The drain thread: moves audio from the processor's host ring into the
// transmitter pipelines, counts what is lost on both sides and reports it to
// the LAN server for stream health.
#include "core/media/CodecKind.h"
#include "platform/Log.h"
#include "plugin/engine/DrainFeed.h"
#include "plugin/engine/LanServerLink.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamHost.h"
#include "plugin/engine/TransmitterPipeline.h"

#include <chrono>
#include <thread>
#include <vector>

using sonvale::TransmitterPipeline;

namespace {

constexpr int kReadChannels = sonvale::kMaxStreamChannels;
constexpr auto kIdleSleep = std::chrono::milliseconds(5);
constexpr std::int64_t kReportPeriodNs = 1000000000;

std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Each pass copies the pipeline pointers, reads one block from the host ring, feeds it to one or
// both pipelines, then accounts for losses. It runs until drainRunning goes false and then
// collects the ring's last drops.
void StreamController::drainLoop()
{
    // Sized for the largest read at the largest channel count, so the loop never has to grow it.
    std::vector<float> readBuffer(static_cast<size_t>(DrainFeed::kMaxReadFrames) * kReadChannels);
    DrainFeed firstFeed(drainChannels, drainCodecRate);
    DrainFeed secondFeed(drainChannels, drainCodecRate);

    // Runs for the whole thread and is never reset, unlike the period counters below, which
    // restart with each report.
    std::uint64_t firstFeedDropsTotal = 0;
    std::int64_t periodStartNs = steadyNowNs();
    std::int64_t periodFrames = 0;
    std::uint64_t periodHostDrops = 0;
    std::uint64_t periodPipelineDrops = 0;
    bool secondWasFed = false;

    auto logDrops = [this](std::uint64_t hostRing, std::uint64_t pipelineDropped) {
        dropPeriods.fetch_add(1);
        sonvale::log::writef(sonvale::log::Level::error, sonvale::log::Dest::systemLog,
                    "[Sonvale] drain: DROPPED frames host-ring=%d pipeline=%d (codec rate %d)",
                    static_cast<int>(hostRing), static_cast<int>(pipelineDropped), static_cast<int>(drainCodecRate));
    };

    while (drainRunning.load()) {
        std::shared_ptr<TransmitterPipeline> first, second;
        std::shared_ptr<void> relayTransport;
        {
            // The shared_ptr copies keep both pipelines alive for this pass even if another thread
            // replaces them, and the lock is free again before any audio is pushed.
            std::lock_guard lock(pipelineMutex);
            first = pipeline;
            second = secondPipeline;
            if (second)
                relayTransport = transport;
        }

        int frames = 0;
        int hostChannels = 0;
        double hostRate = drainCodecRate;
        // Without a first pipeline the ring is not read at all, so frames stays 0 and the second
        // pipeline gets nothing either.
        if (first) {
            // The host pointer is used only while this lock is held. Feeding the pipelines happens
            // after it is released, from readBuffer.
            std::lock_guard lock(mirror->hostLock());
            if (auto* host = mirror->hostLocked(); host != nullptr) {
                frames = host->readFromRingBuffer(readBuffer.data(), DrainFeed::kMaxReadFrames, kReadChannels,
                                                  hostChannels);
                if (host->streamHostSampleRate() > 0)
                    hostRate = host->streamHostSampleRate();
                const int ringDrops = host->takeRingDroppedSamples();
                if (ringDrops > 0) {
                    hostDrops.fetch_add(static_cast<std::uint64_t>(ringDrops));
                    periodHostDrops += static_cast<std::uint64_t>(ringDrops);
                }
            }
        }

        if (frames > 0 && hostChannels >= 1) {
            firstFeed.push(*first, readBuffer.data(), frames, hostChannels, hostRate);
            if (second && relayTransportOpen(relayTransport)) {
                secondFeed.push(*second, readBuffer.data(), frames, hostChannels, hostRate);
                secondWasFed = true;
            } else if (secondWasFed) {
                // Done once, on the first block after the relay stops taking audio, so that
                // samples from before the gap do not run into those after it.
                secondFeed.resetResampler();
                secondWasFed = false;
            }
            periodFrames += frames;
        }

        // Both feeds count towards pipelineDrops, but the LAN server is told of the first feed's
        // losses only. With 3 dropped by the first and 2 by the second, pipelineDrops grows by 5
        // and firstFeedDropsTotal by 3.
        const std::uint64_t firstDropped = firstFeed.takeDropped();
        const std::uint64_t pipelineDropped = firstDropped + secondFeed.takeDropped();
        if (pipelineDropped > 0) {
            pipelineDrops.fetch_add(pipelineDropped);
            periodPipelineDrops += pipelineDropped;
        }
        firstFeedDropsTotal += firstDropped;

        lanLink->reportSenderDrops(hostDrops.load(), firstFeedDropsTotal, first ? first->nextSequence() : 0);

        const std::int64_t nowNs = steadyNowNs();
        // A period closes on the first pass after a full second, so the logged frames/sec is the
        // count of a slightly longer span.
        if (nowNs - periodStartNs >= kReportPeriodNs) {
            if (periodFrames > 0)
                sonvale::log::writef(sonvale::log::Level::debug, sonvale::log::Dest::systemLog, "[Sonvale] drain: %d frames/sec, listeners=%d",
                            static_cast<int>(periodFrames), lanLink->listenerCount());
            if (periodHostDrops > 0 || periodPipelineDrops > 0)
                logDrops(periodHostDrops, periodPipelineDrops);
            periodStartNs = nowNs;
            periodFrames = 0;
            periodHostDrops = 0;
            periodPipelineDrops = 0;
        }

        // A full block suggests more audio is waiting, so the thread reads again at once; a
        // shorter one means the ring was emptied, and it sleeps 5 ms.
        if (frames == DrainFeed::kMaxReadFrames)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(kIdleSleep);
    }

    int lastDrops = 0;
    {
        // Drops since the last pass would otherwise go uncounted. They join the unfinished period,
        // which is logged here because the loop no longer will.
        std::lock_guard lock(mirror->hostLock());
        if (auto* host = mirror->hostLocked(); host != nullptr)
            lastDrops = host->takeRingDroppedSamples();
    }
    if (lastDrops > 0) {
        hostDrops.fetch_add(static_cast<std::uint64_t>(lastDrops));
        periodHostDrops += static_cast<std::uint64_t>(lastDrops);
    }
    if (periodHostDrops > 0 || periodPipelineDrops > 0)
        logDrops(periodHostDrops, periodPipelineDrops);
}
