#include "plugin/uirules/WrapRules.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string>

namespace sonvale::uirules {
namespace {

bool isSpace(char32_t c) { return c == U' ' || c == U'\t'; }

bool isOpening(char32_t c)
{
    const auto kind = u_charType(static_cast<UChar32>(c));
    return kind == U_START_PUNCTUATION || kind == U_INITIAL_PUNCTUATION;
}

// Chinese and Japanese letters: a line may end between any two of them, so
// a run of them is no word that moves down whole; it fills the line and
// ICU says where the line may end. (Korean breaks at its spaces.)
bool breaksBetweenLetters(char32_t c)
{
    const auto kind = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK);
    return kind == U_LB_IDEOGRAPHIC || kind == U_LB_CONDITIONAL_JAPANESE_STARTER;
}

bool isWide(char32_t c)
{
    const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

// Closing brackets and punctuation, closing quotes, small marks that follow
// a word and combining marks: a line never starts with one (a small kana
// counts too, although Japanese allows it, where a run has to be cut by
// force). A quote that goes either way closes where it follows anything but
// a space or an opening mark ("so", it's), and “ ‘ where they follow a
// word too, as German sets „so“, but not Chinese or Japanese (点击“重新”).
bool mayNotBeginLine(std::u32string_view text, std::size_t i)
{
    const char32_t c = text[i];
    switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK)) {
    case U_LB_CLOSE_PUNCTUATION:
    case U_LB_CLOSE_PARENTHESIS:
    case U_LB_EXCLAMATION:
    case U_LB_INFIX_NUMERIC:
    case U_LB_NONSTARTER:
    case U_LB_CONDITIONAL_JAPANESE_STARTER:
    case U_LB_COMBINING_MARK:
    case U_LB_ZWJ:
        return true;
    case U_LB_QUOTATION: {
        const auto kind = u_charType(static_cast<UChar32>(c));
        if (kind == U_FINAL_PUNCTUATION)
            return true; // ” ’ »
        if (i == 0 || isSpace(text[i - 1]) || isOpening(text[i - 1]))
            return false;
        return kind != U_INITIAL_PUNCTUATION || !isWide(text[i - 1]);
    }
    default: {
        const auto kind = u_charType(static_cast<UChar32>(c));
        return kind == U_END_PUNCTUATION || kind == U_FINAL_PUNCTUATION;
    }
    }
}

// Whether the line that a break at `i` starts (its spaces trimmed) begins
// with a mark that may not begin one.
bool startsWithClosing(std::u32string_view text, std::size_t i)
{
    while (i < text.size() && isSpace(text[i]))
        ++i;
    return i < text.size() && mayNotBeginLine(text, i);
}

std::u32string_view trimEnd(std::u32string_view s)
{
    while (!s.empty() && (isSpace(s.back()) || s.back() == U'\n' || s.back() == U'\r'))
        s.remove_suffix(1);
    return s;
}

std::u32string_view trimStart(std::u32string_view s)
{
    while (!s.empty() && (isSpace(s.front()) || s.front() == U'\n' || s.front() == U'\r'))
        s.remove_prefix(1);
    return s;
}

// The longest prefix (at least one character) whose width fits; widths of
// prefixes only grow, so a binary search does.
std::size_t fittingPrefix(std::u32string_view text, const Measure& measure, float width)
{
    std::size_t lo = 1, hi = text.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (measure(text.substr(0, mid)) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

std::vector<std::u32string_view> paragraphs(std::u32string_view text)
{
    std::vector<std::u32string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'\r' || text[i] == U'\n') {
            out.push_back(text.substr(start, i - start));
            if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
                ++i;
            start = i + 1;
        }
    }
    out.push_back(text.substr(start));
    return out;
}

// Where a line may break in text outside ASCII: ICU's line break iterator
// (UAX #14, with the language's own rules: Japanese allows a break before
// a small kana, Chinese does not), made on first use.
class LineBreaks {
public:
    explicit LineBreaks(std::string_view language) : language(language) {}

    // `b` when a line may end there, else the last place before it where
    // one may (the start of the line's last word included), else a cut
    // that starts no line with a closing mark.
    std::size_t adjust(std::u32string_view rest, std::size_t b)
    {
        if (b == 0 || b >= rest.size())
            return b;
        // ASCII words keep the word rule (addresses and paths stay whole),
        // but not where it would start a line with ", . ; : ! ? ) ] }" or a
        // closing quote: "Sonvale" then ",或用手机".
        if (rest[b - 1] < 0x80 && rest[b] < 0x80 && !startsWithClosing(rest, b))
            return b;
        if (!ready())
            return forcedBreak(rest, b);
        const icu::UnicodeString text = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(rest.data()),
                                                                      static_cast<int32_t>(rest.size()));
        iterator->setText(text);
        const int32_t at = text.moveIndex32(0, static_cast<int32_t>(b));
        if (iterator->isBoundary(at))
            return b;
        const int32_t before = iterator->preceding(at);
        if (before != icu::BreakIterator::DONE && before > 0)
            return static_cast<std::size_t>(text.countChar32(0, before));
        return forcedBreak(rest, b);
    }

private:
    // No break the rules allow lies before `b`: the line's run is cut where
    // it stops fitting. The cut moves back so that the marks which may not
    // begin a line go down with the character before them; when only such
    // marks precede it, they hang at the line's end instead, all the rest
    // of them too ("ы...»"). Nothing but marks: the cut stays, any line of
    // them starts with one anyway.
    static std::size_t forcedBreak(std::u32string_view rest, std::size_t b)
    {
        std::size_t back = b;
        while (back > 0 && startsWithClosing(rest, back))
            --back;
        if (back > 0)
            return back;
        std::size_t hang = b;
        while (hang < rest.size() && startsWithClosing(rest, hang))
            ++hang;
        return hang < rest.size() || !mayNotBeginLine(rest, 0) ? hang : b;
    }

    bool ready()
    {
        if (iterator == nullptr && !failed) {
            UErrorCode status = U_ZERO_ERROR;
            const auto locale = icu::Locale::forLanguageTag(language, status);
            status = U_ZERO_ERROR;
            iterator.reset(icu::BreakIterator::createLineInstance(locale, status));
            if (U_FAILURE(status))
                iterator.reset();
            failed = iterator == nullptr;
        }
        return iterator != nullptr;
    }

    std::string language;
    std::unique_ptr<icu::BreakIterator> iterator;
    bool failed = false;
};

} // namespace

bool isWordChar(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'.'
        || c == U'/' || c == U'-' || c == U'_' || c == U':' || c == U'@';
}

std::size_t firstLineEnd(std::u32string_view text, const Measure& measure, float width)
{
    if (text.empty() || measure(text) <= width)
        return text.size();
    const std::size_t fit = fittingPrefix(text, measure, width);
    // The last space the fitting part ends at or contains (a trailing space
    // may hang over the width); break after it when the next word fits a
    // line of its own, else break inside that word.
    for (std::size_t i = std::min(fit + 1, text.size() - 1); i > 0; --i) {
        if (!isSpace(text[i - 1]) || isSpace(text[i]))
            continue;
        std::size_t end = i;
        while (end < text.size() && !isSpace(text[end]))
            ++end;
        return measure(text.substr(i, end - i)) <= width ? i : fit;
    }
    return fit;
}

std::size_t applyWordRule(std::u32string_view rest, std::size_t b)
{
    if (b <= 1 || b >= rest.size() || !isWordChar(rest[b - 1]) || !isWordChar(rest[b]))
        return b;
    for (std::size_t i = b - 1; i-- > 0;)
        if (!isWordChar(rest[i]))
            return i + 1;
    return b;
}

std::vector<std::u32string> wrapAtSpaces(std::u32string_view text, const Measure& measure, float width,
                                         std::string_view language)
{
    std::vector<std::u32string> lines;
    if (text.empty())
        return lines;
    LineBreaks breaks(language);
    for (const auto paragraph : paragraphs(text)) {
        std::u32string current;
        bool anyToken = false;
        std::size_t i = 0;
        while (i < paragraph.size()) {
            while (i < paragraph.size() && isSpace(paragraph[i]))
                ++i;
            std::size_t end = i;
            while (end < paragraph.size() && !isSpace(paragraph[end]))
                ++end;
            if (end == i)
                break;
            // A word that starts with a closing mark stays with the one
            // before it, as French sets "nom :" and "vraiment ?".
            while (end < paragraph.size() && startsWithClosing(paragraph, end)) {
                while (isSpace(paragraph[end]))
                    ++end;
                while (end < paragraph.size() && !isSpace(paragraph[end]))
                    ++end;
            }
            const std::u32string token(paragraph.substr(i, end - i));
            i = end;
            anyToken = true;
            const std::u32string candidate = current.empty() ? token : current + U' ' + token;
            if (measure(candidate) <= width) {
                current = candidate;
                continue;
            }
            if (measure(token) <= width && std::none_of(token.begin(), token.end(), breaksBetweenLetters)) {
                if (!current.empty())
                    lines.push_back(current);
                current = token;
                continue;
            }
            std::u32string rest = candidate;
            current.clear();
            while (!rest.empty()) {
                if (measure(rest) <= width) {
                    current = rest;
                    break;
                }
                std::size_t b = firstLineEnd(rest, measure, std::max(1.0f, width));
                if (b == 0 || b >= rest.size()) {
                    current = rest;
                    break;
                }
                // Where the line stops fitting in a run with Chinese or
                // Japanese letters after its last space, it ends there (or
                // before the latin word it cut, spaces after it hang), not at
                // that space.
                const auto fit = fittingPrefix(rest, measure, std::max(1.0f, width));
                std::size_t run = fit;
                while (run > 0 && !isSpace(rest[run - 1]))
                    --run;
                if (fit < rest.size()
                    && std::any_of(rest.begin() + static_cast<std::ptrdiff_t>(run),
                                   rest.begin() + static_cast<std::ptrdiff_t>(fit) + 1, breaksBetweenLetters)) {
                    b = fit;
                    while (b < rest.size() && isSpace(rest[b]))
                        ++b;
                    if (b >= rest.size()) {
                        current = rest;
                        break;
                    }
                }
                b = breaks.adjust(rest, applyWordRule(rest, b));
                const auto view = std::u32string_view(rest);
                lines.emplace_back(trimEnd(view.substr(0, b)));
                rest = std::u32string(trimStart(view.substr(b)));
            }
        }
        if (!current.empty())
            lines.push_back(current);
        else if (!anyToken)
            lines.emplace_back();
    }
    return lines;
}

} // namespace sonvale::uirules
