#pragma once
// Test tones and a frequency finder for codec round trips.
#include <cmath>
#include <cstddef>
#include <vector>

namespace sonvale::test {

// `frames` interleaved frames; channel k carries a sine of frequenciesHz[k].
inline std::vector<float> interleavedTones(const std::vector<double>& frequenciesHz, int sampleRateHz,
                                           std::size_t frames, std::size_t startFrame = 0, float amplitude = 0.5f)
{
    const std::size_t channels = frequenciesHz.size();
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            out[i * channels + c] = amplitude * static_cast<float>(std::sin(
                2.0 * M_PI * frequenciesHz[c] * static_cast<double>(startFrame + i) / sampleRateHz));
    return out;
}

// Power of one frequency in one channel of interleaved samples (Goertzel).
inline double tonePower(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                        double frequencyHz, int sampleRateHz)
{
    const double w = 2.0 * M_PI * frequencyHz / sampleRateHz;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = channel; i < samples.size(); i += channels) {
        const double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency of one channel between lowHz and highHz, in steps of stepHz.
inline double dominantFrequency(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                                int sampleRateHz, double lowHz = 100, double highHz = 4000, double stepHz = 10)
{
    double best = 0, bestPower = -1;
    for (double f = lowHz; f <= highHz; f += stepHz) {
        const double p = tonePower(samples, channels, channel, f, sampleRateHz);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

} // namespace sonvale::test
