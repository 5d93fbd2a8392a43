/*
 * Builds the codec word from a kind and bit rate, and recognises the PCM word.
 */
#include "core/media/CodecKind.h"

namespace sonvale {

std::string codecWord(CodecKind kind, int kbps)
{
    switch (kind) {
    case CodecKind::opus: return "opus_" + std::to_string(kbps);
    case CodecKind::aac: return "aac_" + std::to_string(kbps);
    case CodecKind::pcm: break;
    }
    // Also reached by a value outside the enumerators.
    return "pcm";
}

bool isPcmCodecWord(std::string_view word) noexcept
{
    return word == "pcm" || word == "PCM";
}

} // namespace sonvale
