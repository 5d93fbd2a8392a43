/*
 * Tables of inputs and expected results fix how a saved language choice and the system locale turn
 * into installed translations. A choice is sanitized, a locale is parsed into language and region
 * and mapped to a shipped tag, and resolve() combines the two into the tag that applyTag()
 * installs. An empty tag stands for the built-in English text, which has no file. The mappings
 * that applyTag() sets are shared by the whole process, so its test ends by clearing them. The
 * last tests check the embedded files behind the tags.
 */
#include "tests/plugin/TempHome.h"
#include "plugin/prefs/UiLanguage.h"

#include <TranslationData.h>
#include <gtest/gtest.h>

namespace ul = sonvale::uilanguage;

namespace {

TEST(UiLanguage, SanitizeChoice)
{
    // Surrounding spaces are trimmed but case counts, so " de " passes and "DE" falls back to
    // "auto". A bare "pt" or "zh" names no single shipped file and is refused, while "en" is a
    // valid choice without one.
    const std::pair<const char*, const char*> rows[] = { { " de ", "de" }, { "DE", "auto" }, { "pt", "auto" },
        { "zh", "auto" }, { "en", "en" }, { "pt-BR", "pt-BR" }, { "zh-Hant", "zh-Hant" }, { "", "auto" },
        { "auto", "auto" }, { "fi", "auto" } };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(ul::sanitizeChoice(in), out) << "'" << in << "'";
}

TEST(UiLanguage, ParseLocale)
{
    struct Row {
        const char* display;
        const char* userLanguage;
        const char* userRegion;
        const char* language;
        const char* region;
    };
    // A script without a region supplies one: "zh-Hant" gives TW even when the user region is US,
    // but in "zh-Hant-HK" the written HK wins. The user region fills a gap only when the user
    // language matches, so "de" takes AT from a "de" user and nothing from an "en" user; a bare
    // "zh" stays without a region. An empty display string falls back to the user language and
    // region, with their case normalized.
    const Row rows[] = {
        { "zh-Hant", "zh", "US", "zh", "TW" },
        { "zh-Hant-HK", "zh", "US", "zh", "HK" },
        { "zh_Hans", "zh", "US", "zh", "CN" },
        { "zh", "zh", "TW", "zh", "" },
        { "de", "de", "at", "de", "AT" },
        { "de", "en", "at", "de", "" },
        { "es-419", "es", "", "es", "419" },
        { "", "FR", "ca", "fr", "CA" },
        { "pt_BR", "pt", "BR", "pt", "BR" },
        { "en-US-POSIX", "en", "", "en", "US" },
    };
    for (const auto& r : rows) {
        const auto l = ul::parse(r.display, r.userLanguage, r.userRegion);
        EXPECT_EQ(l.language, r.language) << r.display;
        EXPECT_EQ(l.region, r.region) << r.display;
    }
}

TEST(UiLanguage, ShippedTagForLocale)
{
    struct Row {
        const char* language;
        const char* region;
        const char* tag;
    };
    // Chinese is split by region: HK and MO read Traditional, CN or no region Simplified.
    // Portuguese matches only for BR, while German ignores the region.
    const Row rows[] = { { "pt", "PT", "" }, { "pt", "BR", "pt-BR" }, { "en", "US", "" }, { "zh", "", "zh-Hans" },
        { "zh", "HK", "zh-Hant" }, { "zh", "MO", "zh-Hant" }, { "zh", "CN", "zh-Hans" }, { "de", "CH", "de" },
        { "fi", "FI", "" }, { "", "", "" } };
    for (const auto& r : rows)
        EXPECT_EQ(ul::shippedTagFor({ r.language, r.region }), r.tag) << r.language << "-" << r.region;
}

TEST(UiLanguage, Resolve)
{
    struct Row {
        const char* choice;
        const char* language;
        const char* region;
        const char* tag;
        bool automatic;
        bool missing;
    };
    // An empty tag has several causes, and the two flags tell them apart: "fi" is missing, English
    // needs no file, and an unknown locale is not reported as missing. An explicit "en" also gives
    // an empty tag, but with automatic false. "bogus" is handled as "auto" and follows the locale
    // to "ja".
    const Row rows[] = {
        { "auto", "fr", "FR", "fr", true, false },
        { "auto", "fi", "FI", "", true, true },
        { "auto", "en", "GB", "", true, false },
        { "auto", "", "", "", true, false },
        { "en", "fr", "FR", "", false, false },
        { "sv", "fr", "FR", "sv", false, false },
        { "bogus", "ja", "JP", "ja", true, false },
    };
    for (const auto& r : rows) {
        const auto res = ul::resolve(r.choice, { r.language, r.region });
        EXPECT_EQ(res.tag, r.tag) << r.choice << " " << r.language;
        EXPECT_EQ(res.automatic, r.automatic) << r.choice << " " << r.language;
        EXPECT_EQ(res.systemLanguageMissing, r.missing) << r.choice << " " << r.language;
    }
}

TEST(UiLanguage, NativeNames)
{
    // A tag without a listed name comes back unchanged, as "fi" does, and also "en", because
    // English is listed under the empty tag.
    const std::pair<const char*, const char*> rows[] = { { "", "English" }, { "de", "Deutsch" },
        { "es", "Español" }, { "fr", "Français" }, { "id", "Bahasa Indonesia" }, { "it", "Italiano" },
        { "ja", "日本語" }, { "ko", "한국어" }, { "nl", "Nederlands" }, { "pl", "Polski" },
        { "pt-BR", "Português (Brasil)" }, { "ru", "Русский" }, { "sv", "Svenska" }, { "tr", "Türkçe" },
        { "zh-Hans", "简体中文" }, { "zh-Hant", "繁體中文" }, { "fi", "fi" }, { "en", "en" } };
    for (const auto& [tag, name] : rows)
        EXPECT_EQ(ul::nativeName(tag), juce::String::fromUTF8(name)) << tag;
}

TEST(UiLanguage, ApplyTagInstallsAndClearsMappings)
{
    ul::applyTag("fr");
    EXPECT_EQ(juce::translate("Error"), "Erreur");
    ul::applyTag("zh-Hant");
    EXPECT_EQ(juce::translate("Stereo"), juce::String::fromUTF8("立體聲"));
    // Chinese mappings are still installed here, so this shows that a tag without a file clears
    // them instead of leaving the previous language in place.
    ul::applyTag("fi");
    EXPECT_EQ(juce::translate("Error"), "Error");
    // German goes in first so that the empty tag has something to clear.
    ul::applyTag("de");
    ul::applyTag("");
    EXPECT_EQ(juce::translate("Error"), "Error");
}

TEST(TranslationData, ResourcesByNameAndFile)
{
    // Starts at -1 so that the failed lookup's 0 below is seen to be written by the call.
    int size = -1;
    const char* data = TranslationData::getNamedResource("ptBR_txt", size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data, TranslationData::ptBR_txt);
    EXPECT_EQ(size, TranslationData::ptBR_txtSize);
    // Lookup goes by identifier, with '-' dropped and '.' turned into '_', so the file's own name
    // finds nothing.
    data = TranslationData::getNamedResource("pt-BR.txt", size);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_STREQ(TranslationData::getNamedResourceOriginalFilename("zhHant_txt"), "zh-Hant.txt");

    const char* names[] = { "de_txt", "es_txt", "fr_txt", "id_txt", "it_txt", "ja_txt", "ko_txt", "nl_txt",
        "pl_txt", "ptBR_txt", "ru_txt", "sv_txt", "tr_txt", "zhHans_txt", "zhHant_txt" };
    // Must stop the test on a mismatch, since the loop below indexes the list up to 14.
    ASSERT_EQ(TranslationData::namedResourceListSize, 15);
    for (int i = 0; i < 15; ++i)
        EXPECT_STREQ(TranslationData::namedResourceList[i], names[i]);
}

// Every file parses, names its language and carries the same keys.
TEST(TranslationData, AllFilesParseWithTheSameKeys)
{
    juce::StringArray reference;
    for (const auto& tag : ul::shippedTags()) {
        const auto text = ul::translationText(tag);
        ASSERT_TRUE(text.isNotEmpty()) << tag;
        const juce::LocalisedStrings strings(text, false);
        // The empty default makes a missing key return nothing; without it translate() would hand
        // back the key and the check would pass.
        EXPECT_TRUE(strings.translate("Language name", {}).isNotEmpty()) << tag;
        auto keys = strings.getMappings().getAllKeys();
        // Sorted so that files may list their keys in different orders; the first tag's keys
        // become the reference for the rest.
        keys.sort(false);
        if (reference.isEmpty())
            reference = keys;
        EXPECT_EQ(keys, reference) << tag;
        // The parser skips a line it can't read without an error, so the entry lines are counted
        // separately. A lost line or a repeated key leaves fewer keys than entries. A comment must
        // begin at the very start of its line, or it counts as an entry.
        int entries = 0;
        for (const auto& line : juce::StringArray::fromLines(text))
            if (line.trim().isNotEmpty() && !line.startsWith("//"))
                ++entries;
        EXPECT_EQ(entries, keys.size()) << tag << ": a line failed to parse";
    }
}

} // namespace
