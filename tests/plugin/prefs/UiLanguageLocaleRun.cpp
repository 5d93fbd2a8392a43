// Run by ctest under a given LC_ALL (see CMakeLists.txt): the saved "auto"
// choice follows the system locale, an explicit choice overrides it.
#include "tests/plugin/TempHome.h"
#include "plugin/prefs/UiLanguage.h"

#include <gtest/gtest.h>

namespace ul = sonvale::uilanguage;

namespace {

TEST(SystemLocaleRun, SavedChoiceAppliesOverTheLocale)
{
    const char* expected = std::getenv("SONVALE_EXPECT_TAG");
    ASSERT_NE(expected, nullptr) << "set SONVALE_EXPECT_TAG and LC_ALL";
    const std::string lcAll = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
    TempHome home; // resets LC_ALL to C; put the run's value back
    setenv("LC_ALL", lcAll.c_str(), 1);

    EXPECT_EQ(ul::resolve(ul::loadChoice(), ul::current()).tag, expected);
    ul::applySavedChoice();
    EXPECT_EQ(juce::translate("Language name"), ul::nativeName(expected));
    EXPECT_NE(juce::translate("Error"), "Error");

    ul::saveChoice("en");
    ul::applySavedChoice();
    EXPECT_EQ(juce::translate("Error"), "Error");
}

} // namespace
