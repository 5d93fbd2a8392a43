#pragma once
// Line breaking at spaces for a width, with the text measured by the caller
// (a font in the UI; a fixed advance in tests). A word is split only when it
// cannot fit on a line by itself, and then preferably after a non-word
// character, so addresses and paths stay whole where they can. Chinese and
// Japanese have no words to keep whole: their letters fill a line also
// after a space, and the line ends only where ICU's line break rules allow:
// never before "。" or "、", never after "「". Where
// such a run must be cut by force, and in every language, no line starts
// with a closing mark (", ." after a word, ” » ’, a closing bracket).
// Pure; any thread.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::uirules {

using Measure = std::function<float(std::u32string_view)>;

// ASCII letters and digits and . / - _ : @
[[nodiscard]] bool isWordChar(char32_t c);
// The end (exclusive) of the first line a word-wrapping layout makes of
// `text` at `width`: after the last space within the fitting part when the
// word after it fits on a line of its own, else as many characters as fit
// (at least one). The whole length when everything fits.
[[nodiscard]] std::size_t firstLineEnd(std::u32string_view text, const Measure& measure, float width);
// Moves a break that falls inside a word back to just after the last
// non-word character before it (when there is one).
[[nodiscard]] std::size_t applyWordRule(std::u32string_view rest, std::size_t b);
// `language`: the UI language's tag ("ja", "zh-Hans"), whose line break
// rules apply; empty for the common rules.
[[nodiscard]] std::vector<std::u32string> wrapAtSpaces(std::u32string_view text, const Measure& measure,
                                                       float width, std::string_view language = {});

} // namespace sonvale::uirules
