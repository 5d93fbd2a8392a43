/*
 * Text is converted to UTF-32 and passed to the break finder in uirules, with a callback that
 * measures candidate lines in the real font. spaceWrappedHeight counts the resulting lines and
 * SpaceWrapLabel::paint draws them, so a label sized by one shows what the other expects if both
 * use the same font and inner width. The sep functions cut a text at its separators and add up
 * part widths in whole pixels. draw justifies by the total from width and places pieces by layout,
 * so those two must keep the same arithmetic.
 */
#include "plugin/uikit/TextWrap.h"

#include "plugin/prefs/UiLanguage.h"
#include "plugin/uirules/WrapRules.h"

#include <cmath>

namespace sonvale::ui {
namespace {

// One element per code point, so the break finder cannot cut a character in half.
std::u32string toU32(const juce::String& s)
{
    std::u32string out;
    out.reserve(static_cast<size_t>(s.length()));
    for (auto p = s.getCharPointer(); !p.isEmpty();)
        out.push_back(static_cast<char32_t>(p.getAndAdvance()));
    return out;
}

// The length is passed because a view into a longer text has no terminator at its end.
juce::String fromU32(std::u32string_view s)
{
    using Char = juce::CharPointer_UTF32::CharType;
    return juce::String(juce::CharPointer_UTF32(reinterpret_cast<const Char*>(s.data())), s.size());
}

// Rounds up so that a whole-pixel box is not narrower than its text: 20.2 becomes 21.
int ceilWidth(const juce::Font& font, const juce::String& text)
{
    return static_cast<int>(std::ceil(textWidth(font, text)));
}

} // namespace

juce::StringArray wrapAtSpaces(const juce::String& text, const juce::Font& font, float width)
{
    // Holds the font by reference, so it must not outlive this call. The language below is read on
    // each call, so nothing here needs resetting when it changes.
    const uirules::Measure measure = [&font](std::u32string_view s) { return textWidth(font, fromU32(s)); };
    juce::StringArray out;
    // Line breaks follow the UI language's rules (Japanese and Chinese differ).
    const auto language = uilanguage::installedTag().toStdString();
    for (const auto& line : uirules::wrapAtSpaces(toU32(text), measure, width, language))
        out.add(fromU32(line));
    return out;
}

int spaceWrappedHeight(const juce::String& text, const juce::Font& font, int width)
{
    // No width or no text takes no height. Otherwise the total is rounded up once, after
    // multiplying, plus two spare pixels: 3 lines of 16.5 give 49.5, then 50, then 52.
    if (width <= 0 || text.isEmpty())
        return 0;
    const auto n = wrapAtSpaces(text, font, static_cast<float>(width)).size();
    return static_cast<int>(std::ceil(static_cast<float>(n) * font.getHeight())) + 2;
}

void SpaceWrapLabel::paint(juce::Graphics& g)
{
    // A label that may squeeze its text, or has its editor open, keeps JUCE's own painting.
    if (getMinimumHorizontalScale() < 1.0f || isBeingEdited()) {
        juce::Label::paint(g);
        return;
    }
    const auto edges = getBorderSize();
    const auto face = getFont();
    const float left = static_cast<float>(edges.getLeft());
    const float areaW = static_cast<float>(getWidth() - edges.getLeftAndRight());
    const float areaH = static_cast<float>(getHeight() - edges.getTopAndBottom());
    const auto lines = wrapAtSpaces(getText(), face, areaW);
    const float h = face.getHeight();
    const float total = static_cast<float>(lines.size()) * h;
    const auto just = getJustificationType();
    // Spare height moves the block down: 40 of text centred in 60 starts 10 lower. The clamp to 0
    // makes text that is too tall start at the top edge, so its first line stays visible.
    float top = static_cast<float>(edges.getTop());
    if (just.testFlags(juce::Justification::verticallyCentred))
        top += std::max(0.0f, (areaH - total) * 0.5f);
    else if (just.testFlags(juce::Justification::bottom))
        top += std::max(0.0f, areaH - total);
    auto colour = findColour(juce::Label::textColourId);
    if (!isEnabled())
        colour = colour.withMultipliedAlpha(0.5f);
    g.setColour(colour);
    g.setFont(face);
    for (const auto& line : lines) {
        float x = left;
        const float w = textWidth(face, line);
        if (just.testFlags(juce::Justification::horizontallyCentred))
            x = left + (areaW - w) * 0.5f;
        else if (just.testFlags(juce::Justification::right))
            x = left + (areaW - w);
        // The y given to drawSingleLineText is the baseline, hence the ascent. top stays a float
        // and is rounded per line, so rounding errors do not add up down the block.
        g.drawSingleLineText(shapedLine(line), juce::roundToInt(x), juce::roundToInt(top + face.getAscent()));
        top += h;
    }
}

namespace sheetdetail {

// For text that is only shown: clicks pass through to whatever lies behind, and with no border the
// label's full width is available to the text.
void styleText(juce::Label& label, TextRole role, juce::Colour colour)
{
    label.setFont(font(role, Regular));
    label.setColour(juce::Label::textColourId, colour);
    label.setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    label.setJustificationType(juce::Justification::centredLeft);
    label.setBorderSize(juce::BorderSize<int>(0));
    label.setInterceptsMouseClicks(false, false);
}

void styleWrapped(juce::Label& label, TextRole role, juce::Colour colour)
{
    styleText(label, role, colour);
    // Must follow styleText, which sets centredLeft. The scale of 1 is what keeps
    // SpaceWrapLabel::paint on its own wrapping path.
    label.setJustificationType(juce::Justification::topLeft);
    label.setMinimumHorizontalScale(1.0f);
}

// The kit's own break finder, as SpaceWrapLabel paints: JUCE 7's layout never
// breaks inside a word, so a title without spaces would be measured as one line.
int wrappedHeight(const juce::String& text, const juce::Font& font, int width)
{
    return spaceWrappedHeight(text, font, width);
}

} // namespace sheetdetail

namespace sep {

const juce::String kJoin { " | " };

// Returns at least one part, which layout relies on when it reads parts[0]. Empty parts are kept:
// "a |  | b" gives "a", "" and "b", and a text ending in the separator gives an empty last part.
juce::StringArray split(const juce::String& text)
{
    juce::StringArray parts;
    int start = 0;
    for (;;) {
        const int at = text.indexOf(start, kJoin);
        if (at < 0)
            break;
        parts.add(text.substring(start, at));
        start = at + kJoin.length();
    }
    parts.add(text.substring(start));
    return parts;
}

namespace {

struct Metrics {
    int bar;
    int gap;
};

// The gap lies on each side of the bar: the width of a space, or half the font height but no less
// than 2.
Metrics metrics(const juce::Font& font, bool spaceGaps)
{
    return { ceilWidth(font, "|"),
             spaceGaps ? ceilWidth(font, " ") : std::max(2, juce::roundToInt(font.getHeight() * 0.5f)) };
}

} // namespace

int width(const juce::Font& font, const juce::String& text, bool spaceGaps)
{
    if (!text.contains(kJoin))
        return text.isEmpty() ? 0 : ceilWidth(font, text);
    const auto parts = split(text);
    const auto m = metrics(font, spaceGaps);
    // Each join costs a bar and two gaps, even beside an empty part. Parts of 40 and 25 with gap 8
    // and bar 3 give 19 + 65 = 84.
    int sum = (2 * m.gap + m.bar) * (parts.size() - 1);
    for (const auto& part : parts)
        if (part.isNotEmpty())
            sum += ceilWidth(font, part);
    return sum;
}

std::vector<Piece> layout(const juce::Font& font, const juce::String& text, bool spaceGaps)
{
    const auto parts = split(text);
    const auto m = metrics(font, spaceGaps);
    std::vector<Piece> pieces;
    const int w0 = parts[0].isEmpty() ? 0 : ceilWidth(font, parts[0]);
    if (w0 > 0)
        pieces.push_back({ parts[0], 0, w0, false });
    int sum = w0;
    // sum is the right end of what is placed so far. With the numbers from width, the bar goes to
    // 48 and the second part to 40 + 3 + 16 = 59, ending at 84. An empty part yields no piece, but
    // its bar is still drawn.
    for (int i = 1; i < parts.size(); ++i) {
        pieces.push_back({ "|", sum + m.gap, m.bar, true });
        const int wi = parts[i].isEmpty() ? 0 : ceilWidth(font, parts[i]);
        if (wi > 0)
            pieces.push_back({ parts[i], sum + m.bar + 2 * m.gap, wi, false });
        sum += m.bar + 2 * m.gap + wi;
    }
    return pieces;
}

void draw(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, const juce::Font& font,
          juce::Colour textColour, juce::Justification justification, bool spaceGaps, juce::Colour separatorColour)
{
    g.setFont(font);
    if (!text.contains(kJoin)) {
        g.setColour(textColour);
        g.drawText(shapedLine(text), area, justification, false);
        return;
    }
    const int w = width(font, text, spaceGaps);
    int x0 = area.getX();
    if (justification.testFlags(juce::Justification::horizontallyCentred))
        x0 += (area.getWidth() - w) / 2;
    else if (justification.testFlags(juce::Justification::right))
        x0 += area.getWidth() - w;
    for (const auto& piece : layout(font, text, spaceGaps)) {
        g.setColour(piece.isSeparator ? separatorColour : textColour);
        // Each piece is shaped alone, so the parts keep their left-to-right order whatever their
        // script. The two extra pixels keep drawText from dropping a last glyph that comes out
        // slightly wider than measured.
        g.drawText(shapedLine(piece.text),
                   juce::Rectangle<int>(x0 + piece.x, area.getY(), piece.width + 2, area.getHeight()),
                   juce::Justification::centredLeft, false);
    }
}

} // namespace sep
} // namespace sonvale::ui
