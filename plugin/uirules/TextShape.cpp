/*
 * Puts one line of logical text into drawing order with ICU. shapeLine hands back text without a
 * code point from U+0300 up as it came, composes everything else, and sends only lines that may
 * hold right-to-left text on to visual. There clusterStarts cuts the composed line, visualOrder
 * arranges the pieces, and the characters are copied out. Offsets in the interface count code
 * points while ICU counts UTF-16 units, so both clusterStarts and visualOrder translate between
 * the two. The one state kept between calls is a break iterator per thread.
 */
#include "plugin/uirules/TextShape.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ubidi.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace sonvale::uirules {
namespace {

// Strong right-to-left letters, Arabic and Hebrew presentation forms and the
// explicit direction controls; anything else lays out left to right.
bool mayBeRightToLeft(char32_t c)
{
    // A coarse filter by range: a needless hit only costs the bidi pass, while a missed letter
    // would leave its line in logical order.
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)
        || (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)
        || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

icu::UnicodeString toIcu(std::u32string_view s)
{
    // Both types are 32 bits wide, so the buffer is read in place; the length has to fit an
    // int32_t.
    return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()));
}

std::u32string fromIcu(const icu::UnicodeString& s)
{
    std::u32string out;
    out.reserve(static_cast<size_t>(s.length()));
    // The index counts UTF-16 units and moveIndex32 steps over a whole surrogate pair, so U+1F600
    // takes two units but adds one element.
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i = s.moveIndex32(i, 1);
    }
    return out;
}

icu::UnicodeString composed(const icu::UnicodeString& s)
{
    // The instance is ICU's shared one and must not be deleted. On failure the input goes back as
    // it was.
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr)
        return s;
    auto out = nfc->normalize(s, status);
    return U_SUCCESS(status) ? out : s;
}

struct BidiDeleter {
    void operator()(UBiDi* b) const { ubidi_close(b); }
};

// Visual order of one line: right-to-left clusters mirrored, direction
// controls removed.
std::u32string visual(const std::u32string& text)
{
    // The offsets index this very string, so nothing may be removed from it before the loop below;
    // controls are skipped while copying instead.
    auto starts = clusterStarts(text);
    std::u32string out;
    out.reserve(text.size());
    // Only the clusters change places. Inside one the characters keep their logical order, and in
    // a right-to-left cluster "(" comes out as ")".
    for (const auto& cluster : visualOrder(text, starts))
        for (size_t i = cluster.start; i < cluster.end; ++i)
            if (!isBidiControl(text[i]))
                out.push_back(cluster.rightToLeft ? static_cast<char32_t>(u_charMirror(static_cast<UChar32>(text[i])))
                                                  : text[i]);
    return out;
}

} // namespace

std::u32string composed(std::u32string_view text)
{
    return fromIcu(composed(toIcu(text)));
}

bool needsShaping(std::u32string_view text)
{
    // Combining marks begin at U+0300. Everything below is already in NFC and has no right-to-left
    // letters.
    for (const char32_t c : text)
        if (c >= 0x0300)
            return true;
    return false;
}

std::vector<std::size_t> clusterStarts(std::u32string_view text)
{
    std::vector<std::size_t> starts;
    if (text.empty())
        return starts;
    // The status matters only on a thread's first pass, when the iterator is made. If that fails,
    // the pointer stays null for the thread and each code point counts as a cluster.
    UErrorCode status = U_ZERO_ERROR;
    // Making a break iterator loads its rules: once per thread.
    thread_local std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Controls below U+0020 are left to ICU because CR LF is a single cluster.
    bool simple = true;
    for (const char32_t c : text)
        simple = simple && c >= 0x20 && c < 0x300;
    if (characters == nullptr || simple) {
        for (size_t i = 0; i < text.size(); ++i)
            starts.push_back(i);
        return starts;
    }
    const auto u16 = toIcu(text);
    // The iterator reads u16 in place, so each call has to set its own text before moving it.
    characters->setText(u16);
    // Both counters only move forward, which keeps the translation linear. For U+1F600 followed by
    // "a" ICU reports units 0 and 2, and the starts become 0 and 1.
    int32_t point = 0, unit = 0;
    for (int32_t b = characters->first(); b != icu::BreakIterator::DONE && b < u16.length(); b = characters->next()) {
        while (unit < b) {
            unit = u16.moveIndex32(unit, 1);
            ++point;
        }
        starts.push_back(static_cast<size_t>(point));
    }
    return starts;
}

std::vector<VisualCluster> visualOrder(std::u32string_view text, const std::vector<std::size_t>& starts)
{
    std::vector<VisualCluster> clusters;
    clusters.reserve(starts.size());
    for (size_t k = 0; k < starts.size(); ++k)
        clusters.push_back({ starts[k], k + 1 < starts.size() ? starts[k + 1] : text.size(), false });
    if (clusters.empty())
        return clusters;

    // The resolved level of each cluster's first character (ICU works on
    // UTF-16 indices).
    const auto u16 = toIcu(text);
    // Maps a code point's index to its UTF-16 unit: for U+1F600 and "a" it holds 0, 2, 3.
    std::vector<int32_t> unitOf(text.size() + 1, 0);
    for (size_t p = 0; p < text.size(); ++p)
        unitOf[p + 1] = unitOf[p] + (text[p] > 0xFFFF ? 2 : 1);
    UErrorCode status = U_ZERO_ERROR;
    // From here on a failure returns the clusters in logical order, all marked left to right.
    std::unique_ptr<UBiDi, BidiDeleter> bidi(ubidi_open());
    if (bidi == nullptr)
        return clusters;
    // The first strong character sets the line's base direction, left to right if there is none.
    // The bidi object points into u16, which is declared earlier and so outlives it.
    ubidi_setPara(bidi.get(), u16.getBuffer(), u16.length(), UBIDI_DEFAULT_LTR, nullptr, &status);
    const UBiDiLevel* levels = U_SUCCESS(status) ? ubidi_getLevels(bidi.get(), &status) : nullptr;
    if (U_FAILURE(status) || levels == nullptr)
        return clusters;
    std::vector<UBiDiLevel> level(clusters.size());
    // lowestOdd starts above every possible level, so a line without right-to-left clusters skips
    // the reversal.
    UBiDiLevel highest = 0, lowestOdd = UBIDI_MAX_EXPLICIT_LEVEL + 2;
    for (size_t k = 0; k < clusters.size(); ++k) {
        // The first character's level stands for the whole cluster, so a cluster is never split.
        level[k] = levels[unitOf[clusters[k].start]];
        clusters[k].rightToLeft = (level[k] & 1) != 0;
        highest = std::max(highest, level[k]);
        if ((level[k] & 1) != 0)
            lowestOdd = std::min(lowestOdd, level[k]);
    }
    // From the highest level down to the lowest odd one, every run of
    // clusters at that level or above is reversed.
    for (int l = highest; l >= lowestOdd; --l) {
        // Example: Hebrew A B followed by the number 12 has levels 1 1 2 2. The pass for 2 gives A
        // B 2 1, the pass for 1 gives 1 2 B A, so the number still reads 12.
        for (size_t k = 0; k < clusters.size();) {
            if (level[k] < l) {
                ++k;
                continue;
            }
            size_t end = k;
            while (end < clusters.size() && level[end] >= l)
                ++end;
            std::reverse(clusters.begin() + static_cast<std::ptrdiff_t>(k), clusters.begin() + static_cast<std::ptrdiff_t>(end));
            // The levels move with their clusters, or the next lower pass would find the wrong
            // runs.
            std::reverse(level.begin() + static_cast<std::ptrdiff_t>(k), level.begin() + static_cast<std::ptrdiff_t>(end));
            k = end;
        }
    }
    return clusters;
}

bool isBidiControl(char32_t c)
{
    return c == 0x061C || (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isRightToLeftLetter(char32_t c)
{
    const auto d = u_charDirection(static_cast<UChar32>(c));
    return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

bool readsRightToLeft(std::u32string_view logical)
{
    // Digits, spaces and punctuation are not strong and are skipped; a line of nothing else, or an
    // empty one, gives false.
    for (const char32_t c : logical) {
        const auto d = u_charDirection(static_cast<UChar32>(c));
        if (d == U_LEFT_TO_RIGHT)
            return false;
        if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC)
            return true;
    }
    return false;
}

std::u32string shapeLine(std::u32string_view logical)
{
    if (!needsShaping(logical))
        return std::u32string(logical);
    // Composing comes first because it can change the number of code points, and cluster offsets
    // must fit the final text.
    auto text = fromIcu(composed(toIcu(logical)));
    bool rtl = false;
    for (size_t i = 0; i < text.size() && !rtl; ++i)
        rtl = mayBeRightToLeft(text[i]);
    if (!rtl)
        return text;
    return visual(text);
}

} // namespace sonvale::uirules
