#include "core/lan/Backpressure.h"

#include <algorithm>
#include <cmath>

namespace sonvale::server {

namespace {

std::uint32_t readBe32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

} // namespace

double BackpressureCap::declaredRateOf(const std::uint8_t* data, std::size_t n)
{
    if (!data || n < 23 || data[2] != 0)
        return 0.0;
    const unsigned channels = data[3];
    const auto rate = static_cast<std::int32_t>(readBe32(data + 6));
    const std::uint32_t payload = readBe32(data + 18);
    if (channels < 1 || channels > 16 || rate < 8000 || rate > 384000 || payload == 0)
        return 0.0;
    const unsigned bits = (unsigned{data[4]} << 8) | data[5];
    const double bytesPerSample = bits == 16 ? 2.0 : bits == 24 ? 3.0 : 4.0;
    return (static_cast<double>(payload) + 22.0) * channels * rate * bytesPerSample / payload;
}

std::uint64_t BackpressureCap::capFor(double rate)
{
    if (rate <= 0.0)
        return kMinCapBytes;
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
        measured.store(old == 0.0 ? rate : 0.5 * old + 0.5 * rate, std::memory_order_relaxed);
        recompute();
    }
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
