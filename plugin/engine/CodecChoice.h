#pragma once
// The codec choice: the 13 choices of the "codec" host parameter, their bit
// rates, the AAC-to-Opus fallback and the per-mode memory that forces an Opus
// choice for Remote streams.
//
// No JUCE here: the processor owns the parameter and the atomics and hands
// them in as a CodecChoiceModel; the model decides, the processor's callbacks
// touch the parameter (always through a host change gesture).
// Thread: the model's mutating operations run on the message thread only;
// the pure functions and the readers are safe from any thread.
#include "core/media/CodecKind.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace sonvale::codecchoice {

// Choice 0 is PCM, 1 to 6 Opus and 7 to 12 AAC, each codec at the six
// preset rates in the same order.
constexpr int kChoiceCount = 13;
constexpr int kPcmIndex = 0;
constexpr int kFirstOpusIndex = 1;
constexpr int kFirstAacIndex = 7;
constexpr int kPresetCount = 6;
constexpr int kDefaultCodecIndex = 5; // "Opus 256k"

constexpr bool isOpusIndex(int index) { return index >= kFirstOpusIndex && index < kFirstOpusIndex + kPresetCount; }
constexpr bool isAacIndex(int index) { return index >= kFirstAacIndex && index < kFirstAacIndex + kPresetCount; }
// The Opus choice of the same bit rate as AAC choice `index`.
constexpr int opusIndexForAac(int index) { return index - (kFirstAacIndex - kFirstOpusIndex); }

// Labels in index order: "Lossless PCM", "Opus 64k" ... "AAC 320k (Apple)".
const std::vector<std::string>& labels();

// kbit/s of choices 1-6 (Opus) and 7-12 (AAC); 0 for any other index.
[[nodiscard]] int opusPresetKbps(int index);
[[nodiscard]] int aacPresetKbps(int index);

// The codec a choice streams when its codec can be used: 0 PCM, 7-12 AAC,
// every other index Opus.
[[nodiscard]] CodecKind codecKindOf(int index);
// The codec word of an effective choice: "opus_64" ... "aac_320" for 1-12,
// "pcm" for every other index.
[[nodiscard]] std::string codecWord(int index);

// The index that streams: AAC choices become the Opus choice of the same bit
// rate when AAC is unavailable; every other index is returned unchanged.
[[nodiscard]] int effectiveCodecIndex(int index, bool aacAvailable);

// Test override of AAC availability: -1 none (default), 0 unavailable, else available.
void setAacAvailableOverride(int value);
[[nodiscard]] int aacAvailableOverride();
// The override when set, else whether the platform encodes AAC.
[[nodiscard]] bool aacAvailable();
// Whether a stream of `channels` channels can be AAC: aacAvailable() and at
// most kAacMaxChannels channels. A wider track streams an AAC choice as Opus.
[[nodiscard]] bool aacAvailableFor(int channels);

// The processor's mode memory and parameter, as references and callbacks.
struct CodecChoiceModel {
    std::atomic<bool>& remoteMode;
    std::atomic<int>& codecWifi;
    std::atomic<int>& codecRemote;
    std::atomic<bool>& remoteCodecForced;
    std::atomic<int>& migratedCodecIndex;
    // Channel count the next stream would have (the processor's prepared channels).
    const std::atomic<int>& streamChannels;
    // Current choice as an index, or -1 when the parameter cannot be found.
    std::function<int()> currentIndex;
    // Sets a choice through the host (gesture begin, notifying set, gesture end).
    std::function<void(int)> setIndex;

    // The main view's mode switch.
    void switchMode(bool remote) const;
    // In Remote mode, replaces a non-Opus choice by an Opus one.
    void normalizeRemoteCodec() const;
    // The choice that will stream, clamped to 0-12 (5 without a parameter).
    [[nodiscard]] int streamingCodecIndex() const;
    // An AAC choice without AAC for this track, or a choice that a state
    // migration replaced.
    [[nodiscard]] bool isAacFallbackActive() const;

private:
    bool aacUsable() const;
};

} // namespace sonvale::codecchoice
