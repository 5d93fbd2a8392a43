#pragma once
// What every benchmark prints: one line per figure,
//
//   name: value unit (ratio× baseline)
//
// optionally followed by the spread of the ratio over the repeats, so a script
// can read the figures with one pattern. Values and ratios are medians over
// interleaved repeats (baseline and measured case alternate, and which goes
// first alternates too): the machines are shared, so one run proves little.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <vector>

namespace sonvale::bench {

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The q-quantile (0..1) by nearest rank.
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One figure line. `ratios` (one per repeat) adds their spread.
inline void figure(const char* name, double value, const char* unit, double ratio,
                   const std::vector<double>& ratios = {})
{
    std::printf("%s: %.4g %s (%.3f\u00d7 baseline)", name, value, unit, ratio);
    if (ratios.size() > 1) {
        const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf(" spread %.3f-%.3f over %zu runs", *lo, *hi, ratios.size());
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Medians of a measured and a baseline series (same length, paired by run)
// printed as one figure: the measured median and the median of the ratios.
inline void pairedFigure(const char* name, const std::vector<double>& measured, const std::vector<double>& baseline,
                         const char* unit)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < measured.size() && i < baseline.size(); ++i)
        if (baseline[i] > 0)
            ratios.push_back(measured[i] / baseline[i]);
    figure(name, median(measured), unit, median(ratios), ratios);
}

inline double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

// CPU seconds of the calling thread.
inline double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return seconds(t);
}

// CPU seconds of another thread of this process (0 when it cannot be read).
inline double threadCpuSeconds(pthread_t thread)
{
    clockid_t id;
    timespec t{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &t) != 0)
        return 0.0;
    return seconds(t);
}

// CPU seconds of the whole process, every thread.
// One warm-up of each, then `repeats` runs of both, alternating which goes
// first. Each run returns its own figure.
inline void interleave(int repeats, const std::function<double()>& measured, const std::function<double()>& baseline,
                       std::vector<double>& mine, std::vector<double>& theirs)
{
    measured();
    baseline();
    for (int rep = 0; rep < repeats; ++rep) {
        if (rep % 2 == 0) {
            theirs.push_back(baseline());
            mine.push_back(measured());
        } else {
            mine.push_back(measured());
            theirs.push_back(baseline());
        }
    }
}

// The machine's load average beside the figures: on a shared machine they
// are only as quiet as it is. `when` says where in the run it was read.
inline void printLoad(const char* when)
{
    char text[128] = "unknown";
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        double one = 0, five = 0, fifteen = 0;
        if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3)
            std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
        std::fclose(f);
    }
    std::printf("load average (1, 5, 15 min) %s: %s\n", when, text);
    std::fflush(stdout);
}

inline double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return seconds(t);
}

} // namespace sonvale::bench
