/*
 * Estimates the stream's byte rate in two ways, from PCM frame headers and from bytes counted over
 * time windows, and derives the send queue cap from the larger one. observeFrame drives it all and
 * recomputes the cap when an estimate is updated, so reading the cap is a single atomic load. The
 * relaxed load-then-store updates rely on there being one writer.
 */
#include "core/lan/Backpressure.h"

#include "core/media/AudioFrame.h"

#include <algorithm>
#include <cmath>

namespace sonvale::server {

double BackpressureCap::declaredRateOf(const std::uint8_t* data, std::size_t n)
{
    if (!data || n <= kFrameHeaderBytes)
        return 0.0;
    const FrameHeader h = readFrameHeader(data);
    if (h.codec != codecByte(CodecKind::pcm))
        return 0.0;
    if (h.channels < 1 || h.channels > 16 || h.sampleRate < 8000 || h.sampleRate > 384000 || h.payloadLength == 0)
        return 0.0;
    const double bytesPerSample = h.bitsPerSample == 16 ? 2.0 : h.bitsPerSample == 24 ? 3.0 : 4.0;
    const double payload = h.payloadLength;
    // Scales the raw sample rate by the header overhead. 48000 Hz, 2 channels and 24 bits make
    // 288000 bytes per second before that factor.
    return (payload + static_cast<double>(kFrameHeaderBytes)) * h.channels * h.sampleRate * bytesPerSample / payload;
}

std::uint64_t BackpressureCap::capFor(double rate)
{
    if (rate <= 0.0)
        return kMinCapBytes;
    // Compared before the cast below, because converting a double too large for the integer type
    // is undefined.
    if (rate >= static_cast<double>(kMaxCapBytes))
        return kMaxCapBytes;
    return std::max(static_cast<std::uint64_t>(std::floor(rate)), kMinCapBytes);
}

void BackpressureCap::recompute()
{
    capBytes.store(capFor(std::max(declaredRate(), measuredRate())), std::memory_order_relaxed);
}

double BackpressureCap::capMs() const
{
    const double rate = std::max(declaredRate(), measuredRate());
    return rate > 0.0 ? static_cast<double>(cap()) * 1000.0 / rate : 0.0;
}

void BackpressureCap::observeFrame(const std::uint8_t* data, std::size_t n, std::int64_t nowNs)
{
    const double d = declaredRateOf(data, n);
    if (d != declaredRate()) {
        declared.store(d, std::memory_order_relaxed);
        recompute();
    }
    const std::int64_t start = windowStart.load(std::memory_order_relaxed);
    if (start != 0 && nowNs - start < kRateWindowNs) {
        windowBytes.fetch_add(n, std::memory_order_relaxed);
        return;
    }
    if (start != 0 && nowNs > start) {
        const double rate = static_cast<double>(windowBytes.load(std::memory_order_relaxed)) * 1e9 /
                            static_cast<double>(nowNs - start);
        const double old = measuredRate();
        // The first measurement is taken whole; later ones are averaged in, so 200000 followed by
        // 300000 gives 250000.
        measured.store(old == 0.0 ? rate : 0.5 * old + 0.5 * rate, std::memory_order_relaxed);
        recompute();
    }
    // The frame that closes a window is counted in the next one, since its bytes belong to the
    // time after `nowNs`.
    windowStart.store(nowNs, std::memory_order_relaxed);
    windowBytes.store(n, std::memory_order_relaxed);
}

void BackpressureCap::reset()
{
    windowStart.store(0, std::memory_order_relaxed);
    windowBytes.store(0, std::memory_order_relaxed);
    measured.store(0.0, std::memory_order_relaxed);
    declared.store(0.0, std::memory_order_relaxed);
    capBytes.store(kMinCapBytes, std::memory_order_relaxed);
}

} // namespace sonvale::server
