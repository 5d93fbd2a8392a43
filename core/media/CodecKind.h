#pragma once
// The stream's codec in its three wire forms: the header's codec byte (also
// the pipeline configuration's `codec`), and the codec word that the LAN
// server's session_joined, the DNS-SD TXT record and the relay carry
// ("pcm", "opus_128", "aac_256"). Every place that names a codec goes
// through here. Pure; thread: any.
#include <cstdint>
#include <string>
#include <string_view>

namespace sonvale {

// Value of the header's codec byte.
enum class CodecKind : std::uint8_t { pcm = 0, opus = 1, aac = 2 };

// The highest codec byte a frame may carry.
inline constexpr CodecKind kLastCodecKind = CodecKind::aac;

// A stream has 1 to 12 channels, whatever the codec.
inline constexpr int kMaxStreamChannels = 12;

constexpr std::uint8_t codecByte(CodecKind kind) noexcept
{
    return static_cast<std::uint8_t>(kind);
}

// The kind a codec byte selects: 1 Opus, 2 AAC, anything else PCM (the
// encoder that every value can stream).
constexpr CodecKind codecKindOfByte(std::uint8_t byte) noexcept
{
    switch (byte) {
    case codecByte(CodecKind::opus): return CodecKind::opus;
    case codecByte(CodecKind::aac): return CodecKind::aac;
    default: return CodecKind::pcm;
    }
}

// The codec word: "pcm" (the rate is not part of it), else "opus_" or
// "aac_" followed by the bit rate in kbit/s.
[[nodiscard]] std::string codecWord(CodecKind kind, int kbps);

// Whether a codec word names PCM: "pcm" or "PCM"; any other word is a
// compressed codec.
[[nodiscard]] bool isPcmCodecWord(std::string_view word) noexcept;

} // namespace sonvale
