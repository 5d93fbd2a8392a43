#pragma once
// Text roles and the embedded faces. Every component takes its fonts from
// here and never makes a font by name.
//
// JUCE 7 has no FontOptions or metric overrides: a font is the embedded
// typeface at a height, and FreeType's typeface already spans the face's own
// ascent and descent. Characters a face lacks come from the installed
// fallback face (Noto Sans CJK, tools/setup.sh): JUCE 7's FreeType typeface
// would draw the face's empty-glyph box instead and never ask its fallback, so
// each embedded face is wrapped in a typeface that picks per character.
// Thread: message.
#include <juce_graphics/juce_graphics.h>

namespace sonvale::ui {

enum Weight : int { Regular = 0, SemiBold = 1, Bold = 2 };
using Type = int; // text role 0..12, see typeSize

[[nodiscard]] float typeSize(Type type);
[[nodiscard]] juce::Font font(Type type, Weight weight = Regular);
[[nodiscard]] juce::Font monoFont(Type type, Weight weight = Regular);
[[nodiscard]] juce::Font uiFont(float px, Weight weight = Regular);
[[nodiscard]] juce::Font monoFont(float px, Weight weight);
[[nodiscard]] juce::Typeface::Ptr outfit(Weight weight);
[[nodiscard]] juce::Typeface::Ptr mono(Weight weight);

// The width of a text on one line, trailing spaces included.
[[nodiscard]] float textWidth(const juce::Font& font, const juce::String& text);

namespace detail {

// Cyrillic, Greek, kana, hangul and Han (its first face, Japanese shapes).
inline constexpr const char* kFallbackFile = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

struct UiFaces {
    UiFaces();
    juce::Typeface::Ptr regular, semiBold, bold, monoRegular, monoSemiBold;
};

// Whether `font` draws `c` from a face that has it (its own or the
// fallback), rather than a replacement box or nothing.
[[nodiscard]] bool hasGlyph(const juce::Font& font, juce::juce_wchar c);

} // namespace detail
} // namespace sonvale::ui
