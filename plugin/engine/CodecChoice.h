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
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace sonvale::codecchoice {

constexpr int kChoiceCount = 13;
constexpr int kDefaultCodecIndex = 5; // "Opus 256k"

// Labels in index order: "Lossless PCM", "Opus 64k" ... "AAC 320k (Apple)".
const std::vector<std::string>& labels();

// kbit/s of choices 1-6 (Opus) and 7-12 (AAC); 0 for any other index.
int opusPresetKbps(int index);
int aacPresetKbps(int index);

// The index that streams: AAC choices become the Opus choice of the same bit
// rate when AAC is unavailable; every other index is returned unchanged.
int effectiveCodecIndex(int index, bool aacAvailable);

// Test override of AAC availability: -1 none (default), 0 unavailable, else available.
void setAacAvailableOverride(int value);
int aacAvailableOverride();
// The override when set, else whether the platform encodes AAC.
bool aacAvailable();

// The processor's mode memory and parameter, as references and callbacks.
struct CodecChoiceModel {
    std::atomic<bool>& remoteMode;
    std::atomic<int>& codecWifi;
    std::atomic<int>& codecRemote;
    std::atomic<bool>& remoteCodecForced;
    std::atomic<int>& migratedCodecIndex;
    // Current choice as an index, or -1 when the parameter cannot be found.
    std::function<int()> currentIndex;
    // Sets a choice through the host (gesture begin, notifying set, gesture end).
    std::function<void(int)> setIndex;

    // The main view's mode switch.
    void switchMode(bool remote) const;
    // In Remote mode, replaces a non-Opus choice by an Opus one.
    void normalizeRemoteCodec() const;
    // The choice that will stream, clamped to 0-12 (5 without a parameter).
    int streamingCodecIndex() const;
    // An AAC choice without AAC, or a choice that a state migration replaced.
    bool isAacFallbackActive() const;
};

} // namespace sonvale::codecchoice
