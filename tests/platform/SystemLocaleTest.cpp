/*
 * Checks how text from outside the program is read: locale variables, the user's settings folder
 * and leading integers. The locale lookup and folder tests write the process-wide environment, so
 * each sets or clears the variables it depends on before the first call and leaves them unset at
 * its end. The other two are plain tables that touch no shared state.
 */
#include "platform/ParseInt.h"
#include "platform/SystemLocale.h"
#include "platform/UserFolder.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

TEST(SystemLocale, EnvironmentValues)
{
    struct Row {
        const char* value;
        const char* display;
        const char* language;
        const char* region;
    };
    // The encoding after the dot is dropped, while the latin modifier becomes a script tag between
    // language and region: sr_RS@latin displays as sr-Latn-RS. C and POSIX name no language, so
    // all three parts stay empty.
    const Row rows[] = {
        { "de_DE.UTF-8", "de-DE", "de", "DE" },
        { "pt_BR", "pt-BR", "pt", "BR" },
        { "zh_TW.Big5", "zh-TW", "zh", "TW" },
        { "sr_RS@latin", "sr-Latn-RS", "sr", "RS" },
        { "fr", "fr", "fr", "" },
        { "C", "", "", "" },
        { "C.UTF-8", "", "", "" },
        { "POSIX", "", "", "" },
        { "", "", "", "" },
        { "es_419.UTF-8", "es-419", "es", "419" },
    };
    for (const auto& r : rows) {
        const auto l = sonvale::platform::parseLocaleValue(r.value);
        EXPECT_EQ(l.displayLanguage, r.display) << r.value;
        EXPECT_EQ(l.language, r.language) << r.value;
        EXPECT_EQ(l.region, r.region) << r.value;
    }
}

TEST(SystemLocale, OrderIsLcAllThenLcMessagesThenLang)
{
    setenv("LANG", "fr_FR.UTF-8", 1);
    setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
    setenv("LC_ALL", "de_AT.UTF-8", 1);
    EXPECT_EQ(sonvale::platform::systemLocale().displayLanguage, "de-AT");
    // An empty LC_ALL counts as unset, so the lookup moves on to LC_MESSAGES.
    setenv("LC_ALL", "", 1);
    EXPECT_EQ(sonvale::platform::systemLocale().displayLanguage, "ja-JP");
    unsetenv("LC_MESSAGES");
    EXPECT_EQ(sonvale::platform::systemLocale().displayLanguage, "fr-FR");
    unsetenv("LANG");
    unsetenv("LC_ALL");
    EXPECT_EQ(sonvale::platform::systemLocale().language, "");
}

TEST(UserFolder, XdgConfigHomeThenHome)
{
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(sonvale::platform::userFolder(), "/home/someone/.config/Sonvale");
    setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(sonvale::platform::userFolder(), "/tmp/cfg/Sonvale");
    setenv("XDG_CONFIG_HOME", "not/absolute", 1); // the XDG rule: relative values are ignored
    EXPECT_EQ(sonvale::platform::userFolder(), "/home/someone/.config/Sonvale");
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(sonvale::platform::userFolder(), "/home/someone/.config/Sonvale");
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    // With neither variable set the result must still be an absolute path. Only its start and its
    // end are checked, as the test does not fix what lies between.
    const auto fallback = sonvale::platform::userFolder();
    EXPECT_EQ(fallback.front(), '/');
    EXPECT_TRUE(fallback.ends_with("/.config/Sonvale"));
}

TEST(ParseInt, SaturatesAndIgnoresTrailingText)
{
    // Values past either end clamp: 2147483648 is INT_MAX plus one and gives INT_MAX. Reading
    // stops at the first character that is no digit, so 1e3 gives 1, and text without a leading
    // number gives 0.
    const std::pair<const char*, int> rows[] = { { "42", 42 }, { "  -7", -7 }, { "+15px", 15 }, { "", 0 },
        { "abc", 0 }, { "-", 0 }, { "2147483647", INT_MAX }, { "2147483648", INT_MAX },
        { "99999999999999999999999", INT_MAX }, { "-2147483648", INT_MIN }, { "-2147483649", INT_MIN },
        { "-99999999999999999999999", INT_MIN }, { "1e3", 1 } };
    for (const auto& [text, value] : rows)
        EXPECT_EQ(sonvale::parseLeadingInt(text), value) << "'" << text << "'";
}

} // namespace
