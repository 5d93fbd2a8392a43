#pragma once
// Text roles and the embedded faces. Every component takes its fonts from
// here and never makes a font by name.
//
// JUCE 7 has no FontOptions or metric overrides: a font is the embedded
// typeface at a height, and FreeType's typeface already spans the face's own
// ascent and descent. Characters a face lacks come from a chain of installed
// faces (tools/setup.sh): JUCE 7's FreeType typeface would draw the face's
// empty-glyph box instead and never ask a fallback, and its font scan skips
// the .ttc collections, so each embedded face is wrapped in a typeface that
// picks per character the first face of the chain that has it, in the
// role's weight, scaled so its capitals stand as tall as the UI face's.
// Text is measured and drawn in the shaped form of shapedLine.
// Thread: message.
#include <juce_graphics/juce_graphics.h>

namespace sonvale::ui {

enum Weight : int { Regular = 0, SemiBold = 1, Bold = 2 };
// What a text is for; each role has its size, face and letter spacing.
enum class TextRole : int {
    Caption,     // 11 px semi-bold, spaced: captions over fields and lists
    Small,       // 12 px
    Label,       // 13 px: buttons, list rows, status texts
    Body,        // 14 px
    Headline,    // 15 px
    Title,       // 20 px semi-bold
    ShareCode,   // 46 px monospaced, widely spaced: the six-digit code
    MonoSmall,   // 10 px monospaced
    MonoTiny,    // 9 px monospaced: meter scales
    Tag,         // 9 px semi-bold, spaced
    Wordmark,    // 24 px semi-bold
    MonoDisplay, // 44 px monospaced semi-bold, spaced
    MonoTitle,   // 18 px monospaced semi-bold
};

[[nodiscard]] float typeSize(TextRole role);
[[nodiscard]] juce::Font font(TextRole role, Weight weight = Regular);
[[nodiscard]] juce::Font monoFont(TextRole role, Weight weight = Regular);
[[nodiscard]] juce::Font uiFont(float px, Weight weight = Regular);
[[nodiscard]] juce::Font monoFont(float px, Weight weight);
[[nodiscard]] juce::Typeface::Ptr outfit(Weight weight);
[[nodiscard]] juce::Typeface::Ptr mono(Weight weight);

// One line of outside text in drawing order: composed, Arabic letters joined,
// right-to-left runs in visual order. Shape once, right before drawing.
[[nodiscard]] juce::String shapedLine(const juce::String& logical);

// The width of a (logical) text on one line, trailing spaces included, as
// it is drawn: shaped.
[[nodiscard]] float textWidth(const juce::Font& font, const juce::String& text);

namespace detail {

// The chain behind the embedded faces, first to last: other scripts
// (Hebrew, Arabic, more Latin), monochrome symbols and emoji, then the CJK
// collection (kana, hangul, Han, Cyrillic and Greek go there first). Bold
// roles take the bold files.
inline constexpr const char* kScriptsFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kScriptsBoldFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline constexpr const char* kSymbolsFile = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";
inline constexpr const char* kCjkFile = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
inline constexpr const char* kCjkBoldFile = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";

// The face of the collection whose Han forms fit a UI language tag:
// 0 Japanese (also for every non-CJK language), 1 Korean, 2 Simplified
// Chinese, 3 Traditional Chinese.
[[nodiscard]] int cjkFaceIndex(const juce::String& languageTag);

struct UiFaces {
    UiFaces();
    juce::Typeface::Ptr regular, semiBold, bold, monoRegular, monoSemiBold;
};

// Whether `font` draws `c` from a face that has it (its own or the
// fallback), rather than a replacement box or nothing.
[[nodiscard]] bool hasGlyph(const juce::Font& font, juce::juce_wchar c);
// The file and collection index of the face that draws `c` in `font` (the
// embedded face: an empty file); empty when none has it.
struct FaceChoice {
    juce::String file;
    int index = 0;
    float scale = 1.0f; // to the UI face's height units
};
[[nodiscard]] FaceChoice faceFor(const juce::Font& font, juce::juce_wchar c);

} // namespace detail
} // namespace sonvale::ui
