/*
 * Maps the flat choice index to codec, bit rate and label, and keeps one remembered choice for
 * each of the Wi-Fi and Remote modes. The model reads and sets the parameter only through its
 * callbacks. A mode switch saves the outgoing choice, recalls the incoming one and then makes sure
 * that Remote ends up on Opus. The AAC fallback applied to a recalled choice is applied again when
 * the streaming index is read.
 */
#include "plugin/engine/CodecChoice.h"

#include "core/media/AudioCodec.h"

#include <algorithm>

namespace sonvale::codecchoice {
namespace {

constexpr int kPresetKbps[kPresetCount] = {64, 96, 128, 192, 256, 320};

std::atomic<int> overrideValue{-1};

} // namespace

const std::vector<std::string>& labels()
{
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out{"Lossless PCM"};
        for (int kbps : kPresetKbps)
            out.push_back("Opus " + std::to_string(kbps) + "k");
        for (int kbps : kPresetKbps)
            out.push_back("AAC " + std::to_string(kbps) + "k (Apple)");
        return out;
    }();
    return list;
}

int opusPresetKbps(int index) { return isOpusIndex(index) ? kPresetKbps[index - kFirstOpusIndex] : 0; }
int aacPresetKbps(int index) { return isAacIndex(index) ? kPresetKbps[index - kFirstAacIndex] : 0; }

CodecKind codecKindOf(int index)
{
    if (index == kPcmIndex)
        return CodecKind::pcm;
    return isAacIndex(index) ? CodecKind::aac : CodecKind::opus;
}

std::string codecWord(int index)
{
    if (isOpusIndex(index))
        return sonvale::codecWord(CodecKind::opus, opusPresetKbps(index));
    if (isAacIndex(index))
        return sonvale::codecWord(CodecKind::aac, aacPresetKbps(index));
    return sonvale::codecWord(CodecKind::pcm, 0);
}

int effectiveCodecIndex(int index, bool aacAvailable)
{
    // Without AAC, index 11 (AAC 256k) becomes 5 (Opus 256k).
    return !aacAvailable && isAacIndex(index) ? opusIndexForAac(index) : index;
}

void setAacAvailableOverride(int value) { overrideValue.store(value); }
int aacAvailableOverride() { return overrideValue.load(); }

bool aacAvailable()
{
    const int value = overrideValue.load();
    return value >= 0 ? value != 0 : sonvale::isAacAvailable();
}

bool aacAvailableFor(int channels)
{
    return channels <= kAacMaxChannels && aacAvailable();
}

bool CodecChoiceModel::aacUsable() const
{
    // The clamp makes a channel count of 0 count as one channel.
    return aacAvailableFor(std::clamp(streamChannels.load(), 1, kMaxStreamChannels));
}

void CodecChoiceModel::switchMode(bool remote) const
{
    if (remoteMode.load() == remote)
        return;
    // The current choice belongs to the mode being left, so it has to be saved before the recall
    // below can overwrite it. With no parameter to read, only the mode changes and both memories
    // stay as they are.
    const int current = currentIndex();
    if (current < 0) {
        remoteMode.store(remote);
        remoteCodecForced.store(false);
        return;
    }
    (remote ? codecWifi : codecRemote).store(current);
    remoteMode.store(remote);
    remoteCodecForced.store(false);

    const int remembered = (remote ? codecRemote : codecWifi).load();
    if (remembered >= 0) {
        const int target = effectiveCodecIndex(remembered, aacUsable());
        if (target < kChoiceCount && target != current)
            setIndex(target);
    }
    // Runs after the mode is stored, because it does nothing outside Remote, and after the recall,
    // because the remembered choice may be absent or not Opus.
    if (remote)
        normalizeRemoteCodec();
}

void CodecChoiceModel::normalizeRemoteCodec() const
{
    if (!remoteMode.load())
        return;
    const int current = currentIndex();
    if (current < 0 || isOpusIndex(current))
        return;
    // switchMode has already filled this memory; the test serves direct calls in Remote mode and
    // protects an earlier Wi-Fi choice.
    if (codecWifi.load() == -1)
        codecWifi.store(current);
    const int remembered = codecRemote.load();
    // A remembered 3 is restored; a remembered 9 or -1 gives the default, 5.
    setIndex(isOpusIndex(remembered) ? remembered : kDefaultCodecIndex);
    remoteCodecForced.store(true);
}

int CodecChoiceModel::streamingCodecIndex() const
{
    const int current = currentIndex();
    const int chosen = current < 0 ? kDefaultCodecIndex : current;
    return std::clamp(effectiveCodecIndex(chosen, aacUsable()), 0, kChoiceCount - 1);
}

bool CodecChoiceModel::isAacFallbackActive() const
{
    const int current = currentIndex();
    if (current < 0)
        return false;
    if (isAacIndex(current) && !aacUsable())
        return true;
    // Holds until the user moves to another choice. A missing parameter has already returned
    // false, so an index of -1 cannot match here.
    return current == migratedCodecIndex.load();
}

} // namespace sonvale::codecchoice
