#pragma once
// Signals a DAW plays, generated block by block with nothing repeated at a
// block boundary, for the processBlock benches (in process and in the test
// host):
//
//   tone   a sine whose phase runs on across blocks, each channel offset in
//          phase;
//   noise  white noise, each channel its own;
//   music  a chord with overtones under a slow crescendo over the run, with
//          a kick and a click every half second: the level keeps rising, as
//          mixes do, so the meters keep meeting new peaks.
//
// Plain C++ (the test host has no project code); the same numbers on every run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string_view>
#include <vector>

namespace sonvale::bench {

enum class DawSignal { tone, noise, music };

inline const char* signalName(DawSignal s)
{
    switch (s) {
    case DawSignal::tone: return "tone";
    case DawSignal::noise: return "noise";
    case DawSignal::music: return "music";
    }
    return "?";
}

// False for an unknown name.
inline bool signalFromName(std::string_view name, DawSignal& out)
{
    for (DawSignal s : {DawSignal::tone, DawSignal::noise, DawSignal::music})
        if (name == signalName(s)) {
            out = s;
            return true;
        }
    return false;
}

class DawSignalSource {
public:
    // `peakDb`: the tone's and the noise's peak, and about the music's at
    // the end of its crescendo, which lasts `seconds` (from 40 dB below).
    DawSignalSource(DawSignal signal, double sampleRate, int channelCount, double seconds, double peakDb = -6.0)
        : kind(signal), rate(sampleRate), channels(channelCount), peak(std::pow(10.0, peakDb / 20.0)),
          crescendoFrames(seconds * sampleRate), noiseState(static_cast<std::size_t>(channelCount))
    {
        for (int c = 0; c < channels; ++c)
            noiseState[static_cast<std::size_t>(c)] = std::uint64_t{0x9e3779b97f4a7c15} * static_cast<std::uint64_t>(c + 1);
        // A minor ninth chord in two octaves, three partials each.
        const double notes[] = {110.0, 164.81, 220.0, 261.63, 329.63, 493.88};
        for (double hz : notes)
            for (int partial = 1; partial <= 3; ++partial)
                oscillators.push_back(Oscillator(hz * partial, rate, 1.0 / (partial * partial)));
    }

    // The next `frames` frames into `out[c]` for each channel.
    void fill(float* const* out, int frames)
    {
        switch (kind) {
        case DawSignal::tone: fillTone(out, frames); break;
        case DawSignal::noise: fillNoise(out, frames); break;
        case DawSignal::music: fillMusic(out, frames); break;
        }
        position += frames;
    }

private:
    // A sine by rotation, renormalised now and then so its level stays put.
    struct Oscillator {
        Oscillator(double hz, double sampleRate, double level)
            : c(std::cos(2 * std::numbers::pi * hz / sampleRate)), s(std::sin(2 * std::numbers::pi * hz / sampleRate)),
              gain(level)
        {
        }
        double next()
        {
            const double v = im;
            const double r = re * c - im * s;
            im = re * s + im * c;
            re = r;
            return v;
        }
        void renormalise()
        {
            const double m = std::sqrt(re * re + im * im);
            re /= m;
            im /= m;
        }
        double c, s, gain;
        double re = 1, im = 0;
    };

    void fillTone(float* const* out, int frames)
    {
        if (tones.empty())
            for (int ch = 0; ch < channels; ++ch) {
                tones.push_back(Oscillator(1000.0, rate, peak));
                // Each channel offset in phase.
                tones.back().re = std::cos(0.7 * ch);
                tones.back().im = std::sin(0.7 * ch);
            }
        for (int ch = 0; ch < channels; ++ch) {
            auto& o = tones[static_cast<std::size_t>(ch)];
            for (int i = 0; i < frames; ++i)
                out[ch][i] = static_cast<float>(o.gain * o.next());
            o.renormalise();
        }
    }

    void fillNoise(float* const* out, int frames)
    {
        for (int ch = 0; ch < channels; ++ch) {
            std::uint64_t& x = noiseState[static_cast<std::size_t>(ch)];
            for (int i = 0; i < frames; ++i) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                const double u = static_cast<double>(x >> 11) * 0x1p-53 * 2.0 - 1.0;
                out[ch][i] = static_cast<float>(peak * u);
            }
        }
    }

    void fillMusic(float* const* out, int frames)
    {
        constexpr double kStartDb = -40.0;
        const auto beat = static_cast<long long>(rate / 2);
        for (int i = 0; i < frames; ++i) {
            const long long n = position + i;
            // The crescendo, in dB, from -40 dB to the peak level (held after).
            const double progress = std::min(1.0, static_cast<double>(n) / crescendoFrames);
            const double level = peak * std::pow(10.0, kStartDb * (1.0 - progress) / 20.0);
            double chord = 0;
            for (auto& o : oscillators)
                chord += o.gain * o.next();
            // A kick (a falling low sine) and a click (a short noise burst).
            const double since = static_cast<double>(n % beat) / rate;
            const double kick = std::exp(-since / 0.08) * std::sin(2 * std::numbers::pi * (50.0 + 80.0 * std::exp(-since / 0.02)) * since);
            clickState ^= clickState << 13;
            clickState ^= clickState >> 7;
            clickState ^= clickState << 17;
            const double click = std::exp(-since / 0.004) * (static_cast<double>(clickState >> 11) * 0x1p-53 * 2.0 - 1.0);
            for (int ch = 0; ch < channels; ++ch) {
                // Each channel its own mix of chord and hits.
                const double pan = 0.5 + 0.5 * std::sin(1.3 * ch);
                const double v = 0.2 * chord * (0.6 + 0.4 * pan) + 0.75 * kick * (1.0 - 0.5 * pan) + 0.5 * click * pan;
                out[ch][i] = static_cast<float>(level * v);
            }
        }
        for (auto& o : oscillators)
            o.renormalise();
    }

    DawSignal kind;
    double rate;
    int channels;
    double peak;
    double crescendoFrames;
    long long position = 0;
    std::vector<std::uint64_t> noiseState;
    std::uint64_t clickState = 0x2545f4914f6cdd1d;
    std::vector<Oscillator> oscillators;
    std::vector<Oscillator> tones;
};

} // namespace sonvale::bench
