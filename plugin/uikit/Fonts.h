#pragma once
// Text roles and the embedded faces. Every component takes its fonts from
// here and never makes a font by name.
//
// JUCE 7 has no FontOptions or metric overrides: a font is the embedded
// typeface at a height, and FreeType's typeface already spans the face's own
// ascent and descent. JUCE 7's FreeType typeface would draw the face's
// empty-glyph box for a character it lacks and never ask a fallback, so each
// embedded face is wrapped in a typeface that draws what it has and shapes
// every other run (HarfBuzz) with the installed face fontconfig names for its
// characters, in the role's weight, Han forms by the UI language's region,
// scaled so its capitals stand as tall as the UI face's. A character no
// installed face holds is drawn as a visible box.
// Text is measured and drawn in the drawing order of shapedLine.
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

// One line of outside text in drawing order: composed, right-to-left runs
// in visual order by cluster; the typeface shapes it as it draws. Shape
// once, right before drawing.
[[nodiscard]] juce::String shapedLine(const juce::String& logical);

// One line of outside text cut to `width` in its logical order, then shaped:
// the beginning kept, "…" at its end in reading order (the left side of a
// right-to-left line). Text that fits comes back shaped whole.
[[nodiscard]] juce::String fittedLine(const juce::String& logical, const juce::Font& font, float width);
// The same cut before shaping: the kept beginning with "…", in logical
// order, or the whole text when it fits.
[[nodiscard]] juce::String fittedLogical(const juce::String& logical, const juce::Font& font, float width);

// The width of a (logical) text, trailing spaces included, as
// it is drawn: shaped.
[[nodiscard]] float textWidth(const juce::Font& font, const juce::String& text);

namespace detail {

// The CJK region whose Han forms fit a UI language tag: 0 Japanese (also
// for every non-CJK language), 1 Korean, 2 Simplified Chinese, 3
// Traditional Chinese.
[[nodiscard]] int cjkFaceIndex(const juce::String& languageTag);

struct UiFaces {
    UiFaces();
    juce::Typeface::Ptr regular, semiBold, bold, monoRegular, monoSemiBold;
};

// Whether `font` draws `c` from a face that has it (its own or a
// fallback), rather than the missing-glyph box or nothing.
[[nodiscard]] bool hasGlyph(const juce::Font& font, juce::juce_wchar c);
// The file and collection index of the face that draws `c` in `font` (the
// embedded face: an empty file); empty when none has it.
struct FaceChoice {
    juce::String file;
    int index = 0;
    float scale = 1.0f; // to the UI face's height units
    juce::String family, style;
};
[[nodiscard]] FaceChoice faceFor(const juce::Font& font, juce::juce_wchar c);

} // namespace detail
} // namespace sonvale::ui
