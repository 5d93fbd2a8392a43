// Upper-casing, dates by locale, line breaking, what an advertising error
// means, the firewall banner's states, listeners who keep dropping and when
// the view probes, as tables. Widths come
// from a fixed advance of 10 px per character, so lines are easy to read.
#include "plugin/uirules/DiscoveryProblem.h"
#include "plugin/uirules/FirewallBannerRules.h"
#include "plugin/uirules/ListenerDrops.h"
#include "plugin/uirules/ProbeSchedule.h"
#include "plugin/uirules/MediumDate.h"
#include "plugin/uirules/TextShape.h"
#include "plugin/uirules/UpperCase.h"
#include "plugin/uirules/WrapRules.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace sonvale::uirules {
namespace {

TEST(UpperCase, Table)
{
    struct Case {
        const char* in;
        const char* tag;
        const char* out;
    };
    const Case cases[] = {
        { "notices", "en", "NOTICES" },
        { "iptal", "tr", "\xc4\xb0PTAL" },
        { "iptal", "TR-tr", "\xc4\xb0PTAL" },
        { "iptal", "tr_TR", "\xc4\xb0PTAL" },
        { "iptal", "trk", "IPTAL" },
        { "iptal", "en", "IPTAL" },
        { "\xc4\xb1", "en", "I" },                                      // dotless i
        { "\xc3\xa9t\xc3\xa9 \xc3\xbf", "fr", "\xc3\x89T\xc3\x89 \xc5\xb8" }, // été ÿ
        { "stra\xc3\x9f" "e", "de", "STRA\xc3\x9f" "E" },                  // sharp s stays
        { "\xc3\xb7", "en", "\xc3\xb7" },                               // division sign stays
        { "\xc5\xbc\xc3\xb3\xc5\x82w", "pl", "\xc5\xbb\xc3\x93\xc5\x81W" }, // żółw
        { "\xc5\xbf", "en", "S" },                                      // long s
        { "\xd1\x83\xd0\xb2\xd0\xb5\xd0\xb4\xd0\xbe\xd0\xbc\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd1\x8f \xd1\x91", "ru",
          "\xd0\xa3\xd0\x92\xd0\x95\xd0\x94\xd0\x9e\xd0\x9c\xd0\x9b\xd0\x95\xd0\x9d\xd0\x98\xd0\xaf \xd0\x81" },
        { "\xcf\x83\xce\xbf\xcf\x82 \xce\xac\xce\xad\xcf\x8c\xcf\x8e", "el",
          "\xce\xa3\xce\x9f\xce\xa3 \xce\x86\xce\x88\xce\x8c\xce\x8f" },
        { "\xe3\x81\x8a\xe7\x9f\xa5\xe3\x82\x89\xe3\x81\x9b 12:30!", "ja", "\xe3\x81\x8a\xe7\x9f\xa5\xe3\x82\x89\xe3\x81\x9b 12:30!" },
        { "a\x80" "b", "en", "A\xef\xbf\xbd" "B" },                      // lone continuation byte
        { "\xc3" "a", "en", "\xef\xbf\xbd" "A" },                        // missing continuation
        { "\xc0\xaf", "en", "\xef\xbf\xbd" },                            // overlong slash
        { "\xf4\x90\x80\x80", "en", "\xef\xbf\xbd" },                    // above U+10FFFF
        { "\xe2\x82", "en", "\xef\xbf\xbd" },                            // cut short at the end
        { "\xf0\x9f\x8e\xb5x", "en", "\xf0\x9f\x8e\xb5X" },              // four-byte form kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(upperCaseUtf8(c.in, usesTurkishCasing(c.tag)), c.out) << c.in << " / " << c.tag;
}

TEST(UpperCase, CodePointPairs)
{
    EXPECT_EQ(upperCodePoint(0x101, false), 0x100u);
    EXPECT_EQ(upperCodePoint(0x100, false), 0x100u);
    EXPECT_EQ(upperCodePoint(0x13A, false), 0x139u);
    EXPECT_EQ(upperCodePoint(0x17E, false), 0x17Du);
    EXPECT_EQ(upperCodePoint(0x149, false), 0x149u); // between the two ranges
    EXPECT_EQ(upperCodePoint(0x461, false), 0x460u);
    EXPECT_EQ(upperCodePoint(0x48B, false), 0x48Au);
    EXPECT_EQ(upperCodePoint(0x482, false), 0x482u);
}

class Dates : public ::testing::Test {
protected:
    void SetUp() override { setenv("TZ", "UTC", 1), tzset(); }
};

TEST_F(Dates, MediumStyleByLocaleAndTheFallback)
{
    const long long t = 1772668800; // 2026-03-05 00:00 UTC
    EXPECT_EQ(mediumDate(0, "en"), "");
    EXPECT_EQ(mediumDate(-5, "de"), "");
    EXPECT_EQ(englishDate(t), "Mar 5, 2026");
    EXPECT_EQ(mediumDate(t, "en"), "Mar 5, 2026");
    EXPECT_EQ(mediumDate(t, "de"), "05.03.2026");
    EXPECT_EQ(mediumDate(t, "ja"), "2026/03/05");
    EXPECT_EQ(mediumDate(t, "zh-Hans"), "2026\xe5\xb9\xb4" "3\xe6\x9c\x88" "5\xe6\x97\xa5");
    EXPECT_NE(mediumDate(t, "ru").find("2026"), std::string::npos);
    EXPECT_EQ(mediumDate(t, "pt_BR"), mediumDate(t, "pt-BR"));
    EXPECT_EQ(mediumDate(t, ""), "Mar 5, 2026");
}

// 10 px per character.
const Measure kFixed = [](std::u32string_view s) { return 10.0f * static_cast<float>(s.size()); };

std::vector<std::u32string> lines(std::initializer_list<const char32_t*> list)
{
    std::vector<std::u32string> out;
    for (auto* l : list)
        out.emplace_back(l);
    return out;
}

std::u32string utf32(const std::string& s)
{
    const auto u = icu::UnicodeString::fromUTF8(s);
    std::u32string out(static_cast<std::size_t>(u.countChar32()), U'\0');
    UErrorCode status = U_ZERO_ERROR;
    u.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
    return out;
}

std::string utf8(std::u32string_view s)
{
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()))
        .toUTF8String(out);
    return out;
}

// The translations of one UI language, as shown ("\n" a line break).
std::vector<std::u32string> translatedTexts(const std::string& language)
{
    std::ifstream file(std::string(SONVALE_TRANSLATIONS) + "/" + language + ".txt");
    std::vector<std::u32string> out;
    std::string line;
    while (std::getline(file, line)) {
        if (line.size() < 2 || line[0] != '"')
            continue;
        std::size_t i = 1;
        while (i < line.size() && line[i] != '"')
            i += line[i] == '\\' ? 2 : 1;
        const auto open = line.find('"', i + 1);
        if (open == std::string::npos)
            continue;
        std::string text;
        for (std::size_t j = open + 1; j < line.size() && line[j] != '"'; ++j) {
            if (line[j] == '\\' && j + 1 < line.size()) {
                ++j;
                text += line[j] == 'n' ? '\n' : line[j];
            } else {
                text += line[j];
            }
        }
        if (!text.empty())
            out.push_back(utf32(text));
    }
    return out;
}

std::vector<std::u32string> splitLines(const std::u32string& text)
{
    std::vector<std::u32string> out(1);
    for (const auto c : text) {
        if (c == U'\n')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

TEST(Wrap, Table)
{
    struct Case {
        const char* name;
        std::u32string text;
        float width;
        std::vector<std::u32string> expected;
    };
    const Case cases[] = {
        { "empty", U"", 100, {} },
        { "blank lines stay", U"a\n\nb", 100, lines({ U"a", U"", U"b" }) },
        { "crlf and cr", U"a\r\nb\rc", 100, lines({ U"a", U"b", U"c" }) },
        { "only spaces", U"   ", 100, lines({ U"" }) },
        { "one space between words", U"ab    cd", 100, lines({ U"ab cd" }) },
        { "words never split when they fit", U"alpha beta gamma", 100, lines({ U"alpha beta", U"gamma" }) },
        { "long token with non-word break", U"x (abc_def/ghi)", 50, lines({ U"x (", U"abc_d", U"ef/gh", U"i)" }) },
        { "long token alone", U"abcdefghijkl", 50, lines({ U"abcde", U"fghij", U"kl" }) },
        { "comma before the break", U"aa,bbbbbbb", 50, lines({ U"aa,", U"bbbbb", U"bb" }) },
        { "after a fitting word", U"go verylongtoken", 60, lines({ U"go", U"verylo", U"ngtoke", U"n" }) },
        { "earlier words stay together before a long token", U"then try again. abcdefghijklmnop", 160,
          lines({ U"then try again.", U"abcdefghijklmnop" }) },
        { "earlier words stay together before a too long token", U"then try again. abcdefghijklmnopqrstu", 160,
          lines({ U"then try again.", U"abcdefghijklmnop", U"qrstu" }) },
        { "cjk breaks anywhere", U"\u63a5\u7d9a\u3067\u304d\u307e\u305b\u3093", 30,
          lines({ U"\u63a5\u7d9a\u3067", U"\u304d\u307e\u305b", U"\u3093" }) },
        { "zero width: one character per line", U"abc", 0, lines({ U"a", U"b", U"c" }) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrapAtSpaces(c.text, kFixed, c.width), c.expected) << c.name;
}

// Chinese and Japanese have no spaces: a line may end between most
// characters, but never before closing punctuation nor after an opening
// bracket; a small kana may start a line in Japanese only.
TEST(Wrap, ChineseAndJapaneseBreakWhereTheirRulesAllow)
{
    struct Case {
        const char* name;
        std::u32string text;
        float width;
        const char* language;
        std::vector<std::u32string> expected;
    };
    const Case cases[] = {
        { "full stop stays with its word", U"\u63a5\u7d9a\u3067\u304d\u307e\u305b\u3002\u6b21", 30, "ja",
          lines({ U"\u63a5\u7d9a\u3067", U"\u304d\u307e", U"\u305b\u3002\u6b21" }) },
        { "comma stays with its word", U"\u4eca\u65e5\u306f\u6674\u308c\u3001\u660e\u65e5", 50, "ja",
          lines({ U"\u4eca\u65e5\u306f\u6674", U"\u308c\u3001\u660e\u65e5" }) },
        { "chinese comma and full stop", U"\u6211\u4eec\u5f00\u59cb\uff0c\u7136\u540e\u7ed3\u675f\u3002", 40,
          "zh-Hans", lines({ U"\u6211\u4eec\u5f00", U"\u59cb\uff0c\u7136\u540e", U"\u7ed3\u675f\u3002" }) },
        { "opening bracket goes with what it opens", U"\u3053\u308c\u306f\u300c\u5f15\u7528\u300d\u3067\u3059", 40,
          "ja", lines({ U"\u3053\u308c\u306f", U"\u300c\u5f15\u7528\u300d", U"\u3067\u3059" }) },
        { "small kana may start a line in Japanese", U"\u3042\u3044\u3046\u3063\u3048", 30, "ja",
          lines({ U"\u3042\u3044\u3046", U"\u3063\u3048" }) },
        { "but not in Chinese rules", U"\u3042\u3044\u3046\u3063\u3048", 30, "zh-Hant",
          lines({ U"\u3042\u3044", U"\u3046\u3063\u3048" }) },
        { "nothing but punctuation still breaks", U"\u3002\u3002\u3002\u3002", 20, "ja",
          lines({ U"\u3002\u3002", U"\u3002\u3002" }) },
        { "words after spaces as before", U"go \u63a5\u7d9a\u3067\u304d\u307e\u305b\u3002", 30, "ja",
          lines({ U"go", U"\u63a5\u7d9a\u3067", U"\u304d\u307e", U"\u305b\u3002" }) },
        // "并按 Enter。允许管理员": a latin word with its full stop moves down whole
        { "a word and its full stop go down together", U"\u5e76\u6309 Enter\u3002\u5141\u8bb8\u7ba1\u7406\u5458",
          80, "zh-Hans", lines({ U"\u5e76\u6309", U"Enter\u3002\u5141\u8bb8", U"\u7ba1\u7406\u5458" }) },
        { "a run cut by force leaves its full stop a letter", U"Enter\u3002\u5141\u8bb8\u7ba1\u7406", 50, "zh-Hans",
          lines({ U"Ente", U"r\u3002\u5141\u8bb8\u7ba1", U"\u7406" }) },
        { "a closing bracket after a latin word in Japanese", U"iPad\uff1a\u8a2d\u5b9a", 40, "ja",
          lines({ U"iPa", U"d\uff1a\u8a2d\u5b9a" }) },
        // Nothing but marks before the cut: they hang at the line's end.
        { "marks alone hang", U"\u30f3...\u300d\u3092\u30af\u30ea\u30c3\u30af", 40, "ja",
          lines({ U"\u30f3...\u300d", U"\u3092\u30af\u30ea\u30c3", U"\u30af" }) },
        // Letters after a space fill the line ("ポート 5353 への UDP の受信を許可するか、代わりに QR
        // コードを" once broke only at its spaces, two lines half full); a latin
        // word still moves down whole.
        { "letters after a space fill the line",
          U"\u30dd\u30fc\u30c8 5353 \u3078\u306e UDP \u306e\u53d7\u4fe1\u3092\u8a31\u53ef\u3059\u308b\u304b\u3001"
          U"\u4ee3\u308f\u308a\u306b QR \u30b3\u30fc\u30c9\u3092",
          100, "ja",
          lines({ U"\u30dd\u30fc\u30c8 5353 \u3078", U"\u306e UDP \u306e\u53d7\u4fe1\u3092",
                  U"\u8a31\u53ef\u3059\u308b\u304b\u3001\u4ee3\u308f\u308a\u306b", U"QR \u30b3\u30fc\u30c9\u3092" }) },
    };
    for (const auto& c : cases) {
        const auto out = wrapAtSpaces(c.text, kFixed, c.width, c.language);
        EXPECT_EQ(out, c.expected) << c.name;
        for (const auto& line : out) {
            if (!line.empty() && c.text.find_first_not_of(U'\u3002') != std::u32string::npos) {
                EXPECT_TRUE(line.front() != U'\u3002' && line.front() != U'\u3001' && line.front() != U'\uff0c') << c.name;
            }
        }
    }
}

// A mark that may not begin a line: closing brackets and punctuation, the
// marks that follow a word, final quotes (” ’ »), and a quote that goes
// either way (" ' “ ‘) where it follows a letter or a mark rather than a
// space or an opening mark, “ ‘ only after a word that is not Chinese or
// Japanese (they open there: 点击“重新”). `before` is the character ahead of
// it in the text (a space at the paragraph's start).
bool closingMark(char32_t c, char32_t before)
{
    switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK)) {
    case U_LB_CLOSE_PUNCTUATION:
    case U_LB_CLOSE_PARENTHESIS:
    case U_LB_EXCLAMATION:
    case U_LB_INFIX_NUMERIC:
    case U_LB_NONSTARTER:
        return true;
    case U_LB_QUOTATION: {
        const auto kind = u_charType(static_cast<UChar32>(c));
        const auto beforeKind = u_charType(static_cast<UChar32>(before));
        const auto beforeWidth = u_getIntPropertyValue(static_cast<UChar32>(before), UCHAR_EAST_ASIAN_WIDTH);
        if (kind == U_FINAL_PUNCTUATION)
            return true;
        if (before == U' ' || beforeKind == U_START_PUNCTUATION || beforeKind == U_INITIAL_PUNCTUATION)
            return false;
        return kind != U_INITIAL_PUNCTUATION || (beforeWidth != U_EA_WIDE && beforeWidth != U_EA_FULLWIDTH);
    }
    default:
        return u_charType(static_cast<UChar32>(c)) == U_END_PUNCTUATION
            || u_charType(static_cast<UChar32>(c)) == U_FINAL_PUNCTUATION;
    }
}

// Where each line of `lines` starts in `paragraph` (lines join words with
// one space where the paragraph may have more).
std::vector<std::size_t> lineStarts(std::u32string_view paragraph, const std::vector<std::u32string>& lines)
{
    std::vector<std::size_t> starts;
    std::size_t p = 0;
    for (const auto& line : lines) {
        while (p < paragraph.size() && paragraph[p] == U' ')
            ++p;
        starts.push_back(p);
        for (std::size_t i = 0; i < line.size() && p < paragraph.size(); ++i) {
            if (line[i] == U' ')
                while (p + 1 < paragraph.size() && paragraph[p + 1] == U' ')
                    ++p;
            ++p;
        }
    }
    return starts;
}

// Latin letters half as wide as Chinese and Japanese ones, so half steps
// of the width move breaks.
const Measure kHalfWidthLatin = [](std::u32string_view s) {
    float w = 0.0f;
    for (const auto c : s)
        w += u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH) == U_EA_WIDE
                || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH) == U_EA_FULLWIDTH
            ? 10.0f
            : 5.0f;
    return w;
};

// Every text of the product in every UI language at 4 to 40 characters, in
// half steps, with Latin letters as wide as Chinese ones and half as wide:
// no line starts with a mark that may not begin one ("。允许管理…",
// ",或用手机…", ")" after "Bonjour", "”。", "»." and "; si" once did), and a
// line passes its width only by marks hanging at its end.
TEST(Wrap, NoTextStartsALineWithAClosingMark)
{
    const char* const languages[] = { "de", "es", "fr", "id", "it", "ja", "ko", "nl", "pl", "pt-BR", "ru", "sv", "tr",
                                      "zh-Hans", "zh-Hant" };
    for (const char* language : languages) {
        const auto texts = translatedTexts(language);
        ASSERT_FALSE(texts.empty()) << language;
        std::size_t faults = 0;
        std::string firstFaults;
        const auto fault = [&](const std::string& what) {
            if (++faults <= 5)
                firstFaults += "\n  " + what;
        };
        for (const auto& text : texts) {
            for (const auto& paragraph : splitLines(text)) {
                // Half steps move a break only where some letters are half as wide.
                for (const auto& [measure, step] : { std::pair { kFixed, 1.0f }, std::pair { kHalfWidthLatin, 0.5f } }) {
                    for (float chars = 4.0f; chars <= 40.0f; chars += step) {
                        const float width = 10.0f * chars;
                        const auto out = wrapAtSpaces(paragraph, measure, width, language);
                        const auto starts = lineStarts(paragraph, out);
                        for (std::size_t i = 0; i < out.size(); ++i) {
                            const auto& line = out[i];
                            const auto where = std::to_string(chars) + " chars: " + utf8(line);
                            const char32_t before = starts[i] > 0 ? paragraph[starts[i] - 1] : U' ';
                            if (i > 0 && !line.empty() && closingMark(line.front(), before))
                                fault("starts with a closing mark at " + where);
                            std::u32string_view fits = line;
                            while (!fits.empty() && closingMark(fits.back(), U'a'))
                                fits.remove_suffix(1);
                            if (measure(fits) > width)
                                fault("too wide at " + where);
                        }
                    }
                }
            }
        }
        EXPECT_EQ(faults, 0u) << language << firstFaults;
    }
}

// Every Chinese and Japanese text at 4 to 40 characters: a line ends early
// only before a latin word. Where the next line starts with Chinese or
// Japanese letters, the first piece ICU lets a line end after would not
// have fitted (the mDNS note once broke only at the spaces around "UDP"
// and "QR", leaving lines half full).
TEST(Wrap, ChineseAndJapaneseLettersFillTheirLines)
{
    for (const char* language : { "ja", "zh-Hans", "zh-Hant" }) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> breaks(
            icu::BreakIterator::createLineInstance(icu::Locale::forLanguageTag(language, status), status));
        ASSERT_TRUE(U_SUCCESS(status)) << language;
        const auto texts = translatedTexts(language);
        ASSERT_FALSE(texts.empty()) << language;
        std::size_t faults = 0;
        std::string firstFaults;
        for (const auto& text : texts) {
            for (const auto& paragraph : splitLines(text)) {
                for (const auto& [measure, step] : { std::pair { kFixed, 1.0f }, std::pair { kHalfWidthLatin, 0.5f } }) {
                    for (float chars = 4.0f; chars <= 40.0f; chars += step) {
                        const float width = 10.0f * chars;
                        const auto out = wrapAtSpaces(paragraph, measure, width, language);
                        const auto starts = lineStarts(paragraph, out);
                        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
                            const auto& next = out[i + 1];
                            const auto u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(next.data()),
                                                                         static_cast<int32_t>(next.size()));
                            breaks->setText(u);
                            const int32_t end = breaks->following(0);
                            std::u32string piece = next.substr(0, static_cast<std::size_t>(u.countChar32(0, end)));
                            while (!piece.empty() && piece.back() == U' ')
                                piece.pop_back();
                            const bool letters = std::any_of(piece.begin(), piece.end(), [](char32_t c) {
                                const auto kind = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK);
                                return kind == U_LB_IDEOGRAPHIC || kind == U_LB_CONDITIONAL_JAPANESE_STARTER;
                            });
                            const bool spaced = starts[i + 1] > 0 && paragraph[starts[i + 1] - 1] == U' ';
                            if (letters && measure(out[i] + (spaced ? U" " : U"") + piece) <= width && ++faults <= 5)
                                firstFaults += "\n  " + std::to_string(chars) + " chars: " + utf8(out[i]) + " / " + utf8(next);
                        }
                    }
                }
            }
        }
        EXPECT_EQ(faults, 0u) << language << firstFaults;
    }
}

// The cuts that once started a line with a closing mark: an ASCII comma or
// bracket after a word the word rule kept whole, and closing quotes.
TEST(Wrap, ClosingMarksStayWithTheWordBefore)
{
    struct Case {
        const char* name;
        std::u32string text;
        float width;
        const char* language;
        bool halfWidthLatin;
        std::vector<std::u32string> expected;
    };
    const Case cases[] = {
        // was "索 Sonvale" then ",或用手机" (and then "索" alone on a line)
        { "ascii comma after a latin word in chinese", U"Play \u514d\u8d39\u63d0\u4f9b\u3002\u641c\u7d22 Sonvale,\u6216\u7528\u624b\u673a",
          50, "zh-Hans", true,
          lines({ U"Play \u514d\u8d39", U"\u63d0\u4f9b\u3002\u641c\u7d22", U"Sonvale,\u6216", U"\u7528\u624b\u673a" }) },
        { "the same in traditional chinese", U"Play \u514d\u8cbb\u63d0\u4f9b\u3002\u641c\u5c0b Sonvale,\u6216\u7528\u624b\u6a5f",
          50, "zh-Hant", true,
          lines({ U"Play \u514d\u8cbb", U"\u63d0\u4f9b\u3002\u641c\u5c0b", U"Sonvale,\u6216", U"\u7528\u624b\u6a5f" }) },
        // was "Bonjour" then ")"
        { "ascii bracket after a latin word in japanese", U"\u81ea\u52d5\u691c\u51fa (Bonjour)", 70, "ja", false,
          lines({ U"\u81ea\u52d5\u691c\u51fa (", U"Bonjou", U"r)" }) },
        // was "Sonvale" then "”。"
        { "closing quote and full stop", U"\u70b9\u51fb\u201c\u5728\u7f51\u7edc\u4e0a\u5141\u8bb8 Sonvale\u201d\u3002", 40,
          "zh-Hans", true, lines({ U"\u70b9\u51fb\u201c\u5728", U"\u7f51\u7edc\u4e0a\u5141", U"\u8bb8", U"Sonval", U"e\u201d\u3002" }) },
        { "closing quote after a cut latin word", U"\u70b9\u51fb\u201c\u5728\u7f51\u7edc\u4e0a\u5141\u8bb8 Sonvale\u201d\u3002", 40,
          "zh-Hans", false,
          lines({ U"\u70b9\u51fb\u201c\u5728", U"\u7f51\u7edc\u4e0a\u5141", U"\u8bb8", U"Sonv", U"al", U"e\u201d\u3002" }) },
        // was "снова" then "»."
        { "guillemet", U"\u043d\u0430\u0436\u043c\u0438\u0442\u0435 \u00ab\u041f\u0440\u043e\u0432\u0435\u0440\u0438\u0442\u044c \u0441\u043d\u043e\u0432\u0430\u00bb.",
          50, "ru", false,
          lines({ U"\u043d\u0430\u0436\u043c\u0438", U"\u0442\u0435", U"\u00ab\u041f\u0440\u043e\u0432",
                  U"\u0435\u0440\u0438\u0442\u044c", U"\u0441\u043d\u043e\u0432", U"\u0430\u00bb." }) },
        // was "ndolo" then "; si"
        { "semicolon after a cut word", U"Sigue intent\u00e1ndolo; si contin\u00faa", 50, "es", false,
          lines({ U"Sigue", U"inten", U"t\u00e1", U"ndol", U"o; si", U"conti", U"n\u00faa" }) },
        { "english too", U"abcde, and", 50, "", false, lines({ U"abcd", U"e,", U"and" }) },
        { "a quote that closes", U"abcde\" now", 50, "", false, lines({ U"abcd", U"e\"", U"now" }) },
        // French sets a space before : ; ! ? and the mark stays with its word.
        { "a mark after a space", U"Voir ce nom : faites", 60, "fr", false,
          lines({ U"Voir", U"ce", U"nom :", U"faites" }) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrapAtSpaces(c.text, c.halfWidthLatin ? kHalfWidthLatin : kFixed, c.width, c.language), c.expected)
            << c.name;
}

TEST(Wrap, TwoHundredCharacterTokenStaysInsideItsWidth)
{
    std::u32string token;
    for (int i = 0; i < 200; ++i)
        token += static_cast<char32_t>(U'a' + i % 26);
    const auto out = wrapAtSpaces(U"see " + token + U" now", kFixed, 120);
    ASSERT_GE(out.size(), 17u);
    std::u32string joined;
    for (const auto& l : out) {
        EXPECT_LE(kFixed(l), 120.0f) << std::string(l.begin(), l.end());
        for (auto c : l)
            if (c != U' ')
                joined += c;
    }
    EXPECT_EQ(joined, U"see" + token + U"now");
}

TEST(Wrap, WordRule)
{
    EXPECT_EQ(applyWordRule(U"x (abc_def/ghi)", 5), 3u);
    EXPECT_EQ(applyWordRule(U"abcdef", 3), 3u);         // nothing to go back to
    EXPECT_EQ(applyWordRule(U"ab cd", 3), 3u);          // the break is at a space
    EXPECT_EQ(applyWordRule(U"a\u00e9bc", 2), 2u);      // above 0x7F on one side
    EXPECT_EQ(applyWordRule(U"a\u00e9bcd", 4), 2u);     // above 0x7F counts as a break place
    EXPECT_EQ(applyWordRule(U"me@host.example", 8), 8u);
    EXPECT_EQ(applyWordRule(U"ab", 1), 1u);
    EXPECT_EQ(firstLineEnd(U"abc", kFixed, 100), 3u);
    EXPECT_EQ(firstLineEnd(U"ab cdef ghij", kFixed, 75), 8u); // the trailing space may hang over
    EXPECT_EQ(firstLineEnd(U"ab cdefghijkl", kFixed, 75), 7u);     // inside a word too long for any line
}

// Outside text in drawing order: composed, one line's right-to-left runs
// reversed in place by cluster.
TEST(Shape, Table)
{
    struct Case {
        const char* name;
        std::u32string logical;
        std::u32string drawn;
    };
    const Case cases[] = {
        { "latin stays", U"Final Mix 2", U"Final Mix 2" },
        { "decomposed accent composes", U"Cafe\u0301 mix", U"Caf\u00e9 mix" },
        { "emoji and symbols stay", U"\U0001F3A7 Mix \U0001F525", U"\U0001F3A7 Mix \U0001F525" },
        { "cjk stays", U"\u6700\u7d42\u30df\u30c3\u30af\u30b9", U"\u6700\u7d42\u30df\u30c3\u30af\u30b9" },
        { "hebrew reversed", U"\u05e9\u05dc\u05d5\u05dd", U"\u05dd\u05d5\u05dc\u05e9" },
        { "hebrew inside latin", U"Mix \u05e9\u05dc\u05d5\u05dd end", U"Mix \u05dd\u05d5\u05dc\u05e9 end" },
        // a number after a right-to-left word belongs to its run
        { "hebrew and a number in latin", U"Mix \u05e9\u05dc\u05d5\u05dd 2", U"Mix 2 \u05dd\u05d5\u05dc\u05e9" },
        { "a right-to-left line puts latin on the left", U"\u05e9\u05dc\u05d5\u05dd Mix 2",
          U"Mix 2 \u05dd\u05d5\u05dc\u05e9" },
        { "brackets mirror", U"\u05d0 (\u05d1)", U"(\u05d1) \u05d0" },
        // letters stay letters (the typeface joins them as it draws), reversed
        { "arabic reverses", U"\u0633\u0644\u0627\u0645", U"\u0645\u0627\u0644\u0633" },
        { "hebrew, arabic and latin", U"\u05de\u05d9\u05e7\u05e1 \u0633\u0644\u0627\u0645 Mix 2",
          U"Mix 2 \u0645\u0627\u0644\u0633 \u05e1\u05e7\u05d9\u05de" },
        // reordered by cluster: a base keeps its marks after it, an emoji
        // sequence its parts in their order
        { "marks stay after their letter", U"\u05e9\u05b8\u05dc", U"\u05dc\u05e9\u05b8" },
        { "skin tone stays after the hand", U"\u05d0 \U0001F44D\U0001F3FD \u05d1",
          U"\u05d1 \U0001F44D\U0001F3FD \u05d0" },
        { "a family keeps its order", U"\u05d0 \U0001F468\u200D\U0001F469\u200D\U0001F467 \u05d1",
          U"\u05d1 \U0001F468\u200D\U0001F469\u200D\U0001F467 \u05d0" },
        // regional indicators are left-to-right letters: a run of flags stays
        { "flags keep their order", U"\u05d0 \U0001F1EE\U0001F1F1\U0001F1EB\U0001F1F7",
          U"\U0001F1EE\U0001F1F1\U0001F1EB\U0001F1F7 \u05d0" },
        { "direction marks vanish", U"\u200fA", U"A" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(shapeLine(c.logical), c.drawn) << c.name;
    EXPECT_FALSE(needsShaping(U"Plain ASCII and Latin-1 \u00e9"));
    EXPECT_TRUE(needsShaping(U"e\u0301"));
}

// The status line and the Check connection popup both read the advertising
// error through this: avahi-daemon's own case only on Linux, the firewall
// code the same everywhere, pending before any code.
TEST(DiscoveryProblem, EachCodeOnLinuxAndElsewhere)
{
    struct Case {
        bool pending;
        std::int32_t error;
        bool onLinux;
        DiscoveryProblem expected;
    };
    const Case cases[] = {
        { true, -65563, true, DiscoveryProblem::Pending },
        { true, 0, false, DiscoveryProblem::Pending },
        { false, -65563, true, DiscoveryProblem::DaemonNotRunning },
        { false, -65563, false, DiscoveryProblem::ServiceBlocked },
        { false, -65555, true, DiscoveryProblem::ServiceBlocked },
        { false, -65555, false, DiscoveryProblem::ServiceBlocked },
        { false, -65570, true, DiscoveryProblem::LocalNetworkDenied },
        { false, -65570, false, DiscoveryProblem::LocalNetworkDenied },
        { false, -65537, true, DiscoveryProblem::Failed },
        { false, -65547, false, DiscoveryProblem::Failed },
        { false, 0, true, DiscoveryProblem::None },
        { false, 0, false, DiscoveryProblem::None },
    };
    for (const auto& c : cases)
        EXPECT_EQ(discoveryProblem(c.pending, c.error, c.onLinux), c.expected)
            << c.pending << " " << c.error << " " << c.onLinux;
}

// The copied report's discovery fact: a refusal blames the DAW only where a
// DAW can refuse and the discovery daemon is not there to stand in.
TEST(DiscoveryProblem, ReportStateOnLinuxAndElsewhere)
{
    struct Case {
        bool pending;
        std::int32_t error;
        bool failed;
        bool onLinux;
        bool daemon;
        discovery::State expected;
    };
    using discovery::State;
    constexpr auto kOk = State::ok, kUnavailable = State::unavailable, kDenied = State::localNetworkDenied,
                   kBlockedByHost = State::blockedByHost, kStarting = State::starting,
                   kNotRunning = State::daemonNotRunning;
    const Case cases[] = {
        { true, -65563, false, true, false, kStarting },
        { false, -65563, false, true, false, kNotRunning },
        { false, -65563, false, false, false, kBlockedByHost },
        { false, -65563, false, false, true, kUnavailable },
        { false, -65555, false, false, false, kBlockedByHost },
        { false, -65555, false, true, false, kUnavailable },
        { false, -65555, false, true, true, kUnavailable },
        { false, -65570, false, false, false, kDenied },
        { false, -65537, false, true, false, kUnavailable },
        { false, 0, true, true, false, kUnavailable },
        { false, 0, false, true, false, kOk },
        { false, 0, false, false, false, kOk },
    };
    for (const auto& c : cases) {
        const auto installed = c.daemon ? +[] { return true; } : +[] { return false; };
        EXPECT_EQ(discoveryReportState(c.pending, c.error, c.failed, c.onLinux, installed), c.expected)
            << c.pending << " " << c.error << " " << c.failed << " " << c.onLinux << " " << c.daemon;
    }
}

// One tick of the firewall banner from each state, with the facts that move
// it; the re-check gives up at 30 s on the wrapping counter.
TEST(FirewallBannerRules, StepsFromEachStateTable)
{
    using S = FirewallBannerState;
    struct Case {
        const char* what;
        S from;
        FirewallBannerTick tick;
        S to;
        bool ended, appeared, fixed;
    };
    const auto live = [](bool unreachable, bool listener, std::uint32_t now = 0, std::uint32_t started = 0) {
        return FirewallBannerTick { true, unreachable, listener, now, started };
    };
    const Case cases[] = {
        { "idle stays hidden", S::Hidden, {}, S::Hidden, false, false, false },
        { "stream ends under the banner", S::Shown, {}, S::Hidden, true, false, false },
        { "stream ends while checking", S::Checking, {}, S::Hidden, true, false, false },
        { "live, nothing unreachable", S::Hidden, live(false, false), S::Hidden, false, false, false },
        { "notice shows it", S::Hidden, live(true, false), S::Shown, false, true, false },
        { "notice and a listener at once", S::Hidden, live(true, true), S::Hidden, false, true, true },
        { "a listener fixes it", S::Shown, live(true, true), S::Hidden, false, false, true },
        { "a listener ends a gave-up banner", S::GaveUp, live(false, true), S::Hidden, false, false, true },
        { "listener without a banner", S::Hidden, live(false, true), S::Hidden, false, false, false },
        { "checking under 30 s", S::Checking, live(true, false, 29999, 0), S::Checking, false, false, false },
        { "checking gives up at 30 s", S::Checking, live(true, false, 30000, 0), S::GaveUp, false, false, false },
        { "across the counter's wrap", S::Checking, live(false, false, 29000, 0xFFFFFC18u), S::GaveUp, false, false, false },
        { "shown never gives up", S::Shown, live(true, false, 90000, 0), S::Shown, false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto step = stepFirewallBanner(c.from, c.tick);
        EXPECT_EQ(step.state, c.to);
        EXPECT_EQ(step.ended, c.ended);
        EXPECT_EQ(step.appeared, c.appeared);
        EXPECT_EQ(step.fixed, c.fixed);
    }
    EXPECT_EQ(checkFirewallAgain(S::Shown), S::Checking);
    EXPECT_EQ(checkFirewallAgain(S::GaveUp), S::Checking);
    EXPECT_EQ(checkFirewallAgain(S::Hidden), S::Hidden);
}

// Listener counts tick by tick: a run of `ticks` ticks at `listeners`, on a
// live stream or not; after each row, whether the view says listeners keep
// dropping.
TEST(ListenerDrops, QuickDropsInsideTheWindowTable)
{
    struct Row {
        bool streaming;
        int listeners;
        int ticks;
        bool dropping;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
    };
    const Row join { true, 1, 30, false }; // a listener for one second
    const Case cases[] = {
        { "three quick drops", { join, { true, 0, 1, false }, join, { true, 0, 1, false }, join, { true, 0, 1, true } } },
        { "two are not enough", { join, { true, 0, 1, false }, join, { true, 0, 10, false } } },
        { "a listener for 60 ticks is no quick drop",
          { { true, 1, 60, false }, { true, 0, 1, false }, { true, 1, 60, false }, { true, 0, 1, false },
            { true, 1, 60, false }, { true, 0, 1, false } } },
        { "59 ticks still is",
          { { true, 1, 59, false }, { true, 0, 1, false }, { true, 1, 59, false }, { true, 0, 1, false },
            { true, 1, 59, false }, { true, 0, 1, true } } },
        { "the window closes on the 899th tick after the first drop",
          { join, { true, 0, 1, false }, join, { true, 0, 1, false }, join, { true, 0, 1, true },
            { true, 0, 836, true }, { true, 0, 1, false } } },
        { "a window past its end does not count old drops",
          { join, { true, 0, 1, false }, join, { true, 0, 900, false }, join, { true, 0, 1, false } } },
        { "the stream ending clears it",
          { join, { true, 0, 1, false }, join, { true, 0, 1, false }, join, { true, 0, 1, true },
            { false, 0, 1, false } } },
        { "listeners leaving as the stream stops are no drop",
          { join, { false, 0, 1, false }, join, { false, 0, 1, false }, join, { false, 0, 1, false } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListenerDrops drops;
        int row = 0;
        for (const auto& r : c.rows) {
            for (int i = 0; i < r.ticks; ++i)
                drops.tick(r.streaming, r.listeners);
            EXPECT_EQ(drops.keepDropping(), r.dropping) << "row " << row;
            ++row;
        }
    }
}

// Runs of ticks with the same facts; the actions of each run's last tick, as
// "start/pick up/drop" letters for Remote then Wi-Fi ("-" for none).
TEST(ProbeSchedule, WhenTheViewProbesTable)
{
    const ProbeTick quiet {};
    const ProbeTick trouble { true, false, false, false };
    const ProbeTick relayGone { true, true, false, false };
    const ProbeTick lonely { false, false, true, false };
    const ProbeTick lonelyWithHint { false, false, true, true };
    const ProbeTick both { true, false, true, false };
    struct Row {
        ProbeTick tick;
        int count;
        const char* actions;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
    };
    const auto letters = [](const ProbeActions& a) {
        std::string r;
        r += a.startRemote ? "S" : "";
        r += a.pickUpRemote ? "P" : "";
        r += a.dropRemote ? "D" : "";
        r += "/";
        r += a.startWifi ? "s" : "";
        r += a.pickUpWifi ? "p" : "";
        r += a.dropWifi ? "d" : "";
        return r;
    };
    const Case cases[] = {
        { "idle, the Wi-Fi side clears any probe each tick", { { quiet, 1, "/d" } } },
        { "Remote trouble waits 300 ticks", { { trouble, 299, "/d" }, { trouble, 1, "SP/" }, { trouble, 1, "P/" } } },
        { "a relay out of reach starts at once", { { relayGone, 1, "SP/" }, { relayGone, 5, "P/" } } },
        { "the trouble ending drops the probe", { { relayGone, 1, "SP/" }, { quiet, 1, "D/d" }, { quiet, 1, "/d" } } },
        { "Wi-Fi without a listener waits 1801 ticks",
          { { lonely, 1800, "/" }, { lonely, 1, "/sp" }, { lonely, 1, "/p" }, { quiet, 1, "/d" } } },
        { "the first-stream hint holds it", { { lonelyWithHint, 2000, "/" }, { lonely, 1, "/sp" } } },
        { "a running Remote probe is not dropped by the Wi-Fi side",
          { { relayGone, 1, "SP/" }, { trouble, 1, "P/" }, { both, 1800, "P/" }, { both, 1, "P/sp" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeSchedule schedule;
        int row = 0;
        for (const auto& r : c.rows) {
            ProbeActions last;
            for (int i = 0; i < r.count; ++i)
                last = schedule.tick(r.tick);
            EXPECT_EQ(letters(last), r.actions) << "row " << row;
            ++row;
        }
    }
}

} // namespace
} // namespace sonvale::uirules
