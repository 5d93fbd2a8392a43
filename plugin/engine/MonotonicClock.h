#pragma once
// Injectable monotonic clocks: microseconds (nanoseconds / 1000, truncated)
// and whole milliseconds. Production uses steadyNowUs / steadyNowMs; tests hand
// in their own frozen or scripted clock.
// Thread: any; the default reads std::chrono::steady_clock only.
#include <chrono>
#include <cstdint>
#include <functional>

namespace sonvale {

using MicrosClock = std::function<int64_t()>;
using MillisClock = std::function<int64_t()>;

inline int64_t steadyNowUs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count() / 1000;
}

inline int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace sonvale
