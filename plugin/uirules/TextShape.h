#pragma once
// Text from outside the translations (stream names, announcements, notices)
// made ready for a font engine that neither reorders nor shapes: composed
// (NFC) and one line's right-to-left runs put into visual (left-to-right
// drawing) order, cluster by cluster, so that a base keeps its marks and an
// emoji sequence its parts in their own order. Joining, reordering and
// marks are the font layer's (it shapes each run it draws).
// Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::uirules {

// One line of logical text in drawing order. Applying it twice reorders
// twice: callers shape the logical text once, right before measuring or
// drawing. Text the reorderer cannot handle comes back composed only.
[[nodiscard]] std::u32string shapeLine(std::u32string_view logical);

// `text` composed (NFC); unchanged when it cannot be.
[[nodiscard]] std::u32string composed(std::u32string_view text);

// Whether `text` needs any of the steps (a fast path for Latin-only text).
[[nodiscard]] bool needsShaping(std::u32string_view text);

// Where each user-perceived character (extended grapheme cluster) of
// `text` starts; the first is 0, the end is not included.
[[nodiscard]] std::vector<std::size_t> clusterStarts(std::u32string_view text);

// One cluster of a line, [start, end) in the logical text, and whether it
// is laid out right to left.
struct VisualCluster {
    std::size_t start = 0, end = 0;
    bool rightToLeft = false;
};

// The clusters of one line of composed logical text (starting at `starts`)
// in drawing order: the bidi algorithm's levels, reversed cluster by cluster.
[[nodiscard]] std::vector<VisualCluster> visualOrder(std::u32string_view text, const std::vector<std::size_t>& starts);

// The explicit direction marks, embeddings and isolates: never drawn.
[[nodiscard]] bool isBidiControl(char32_t c);

// Whether a character is a strong right-to-left letter (Hebrew, Arabic,
// Syriac, Thaana, N'Ko...).
[[nodiscard]] bool isRightToLeftLetter(char32_t c);

// Whether a line of logical text reads right to left: its first strong
// letter does.
[[nodiscard]] bool readsRightToLeft(std::u32string_view logical);

} // namespace sonvale::uirules
