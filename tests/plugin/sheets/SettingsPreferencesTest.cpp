// The settings sheet over the shared preferences: it shows what the file
// holds, writes exactly what it shows (each key by its module, under the
// one process-wide settings-file lock) and a second process reads it back.
#include "tests/plugin/UiTestSupport.h"
#include "tests/plugin/TempHome.h"

#include "plugin/prefs/SettingsFile.h"
#include "plugin/sheets/SettingsPreferences.h"
#include "plugin/prefs/UiLanguage.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace sonvale::ui {
namespace {

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::GuiEnvironment);

void dispatchMessages()
{
    for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue(true); ++i) {
    }
}

juce::StringPairArray storedKeys()
{
    juce::PropertiesFile f(settingsfile::sharedFile(), settingsfile::options());
    return f.getAllProperties();
}

std::unique_ptr<SettingsSheet> sheetFromPreferences()
{
    SettingsSheet::Model m;
    m.version = "1.0.22";
    settingsprefs::fillFromPreferences(m);
    auto sheet = std::make_unique<SettingsSheet>(m);
    settingsprefs::saveChanges(*sheet);
    return sheet;
}

// Run only as the second process, with the first one's HOME.
TEST(SettingsPreferencesChild, SeesTheSavedChoices)
{
    if (std::getenv("SONVALE_SETTINGS_CHILD") == nullptr)
        GTEST_SKIP() << "runs as the second process only";
    DefaultLookAndFeelScope scope;
    auto sheet = sheetFromPreferences();
    EXPECT_FALSE(sheet->recSwitch.getToggleState());
    EXPECT_FALSE(sheet->stopSwitch.getToggleState());
    EXPECT_EQ(sheet->scale.getSelected(), 1);
    EXPECT_EQ(sheet->model().languageCodes[sheet->language.getSelected()], "ja");
}

class SettingsPreferences : public test::UiTest {
protected:
    TempHome home;
};

TEST_F(SettingsPreferences, WritesExactlyWhatItShowsAndAnotherProcessSeesIt)
{
    auto sheet = sheetFromPreferences();
    // A fresh system: the defaults, and no file yet.
    EXPECT_TRUE(sheet->recSwitch.getToggleState());
    EXPECT_TRUE(sheet->stopSwitch.getToggleState());
    EXPECT_EQ(sheet->scale.getSelected(), 0);
    EXPECT_EQ(sheet->language.getSelected(), 0);
    EXPECT_EQ(sheet->languageTitle.getText(), "Language");
    EXPECT_FALSE(std::filesystem::exists(home.settingsFile()));

    int ownerCalls = 0;
    sheet->onUiScale = [&, next = sheet->onUiScale](int i) {
        next(i);
        ++ownerCalls; // the owner's own effect still runs after the save
    };

    // Another module saving its own key all the while, through the same lock.
    std::atomic<bool> stop { false };
    std::atomic<int> otherWrites { 0 };
    std::thread other([&] {
        while (!stop) {
            settingsfile::withFile({}, [&](sonvale::settingsfile::Settings& f) {
                f.setValue("sonvale.analytics.installId", juce::String(otherWrites + 1));
                f.saveIfNeeded();
            });
            ++otherWrites;
        }
    });
    // It has saved once before the sheet's saves begin, or it might not at all.
    while (otherWrites == 0)
        std::this_thread::yield();
    sheet->recSwitch.triggerClick();
    sheet->stopSwitch.triggerClick();
    dispatchMessages();
    sheet->scale.choose(1);
    sheet->language.choose(sheet->model().languageCodes.indexOf("ja"));
    sheet->bounce.choose(1); // per instance: no preference
    stop = true;
    other.join();
    EXPECT_EQ(ownerCalls, 1);

    auto keys = storedKeys();
    EXPECT_EQ(keys["sonvale.analytics.installId"], juce::String(otherWrites.load())); // nothing lost either way
    keys.remove("sonvale.analytics.installId");
    juce::StringPairArray expected;
    expected.set("sonvale.recording.allowDefault", "0");
    expected.set("sonvale.stopConfirm.ask", "0");
    expected.set("sonvale.ui.scale", "125");
    expected.set("sonvale.ui.language", "ja");
    EXPECT_EQ(keys, expected) << keys.getDescription();

    const auto self = juce::File("/proc/self/exe").getLinkedTarget().getFullPathName();
    const auto cmd = "env SONVALE_SETTINGS_CHILD=1 HOME='" + juce::String(home.path.string()) + "' '" + self
                     + "' --gtest_filter=SettingsPreferencesChild.*";
    EXPECT_EQ(std::system(cmd.toRawUTF8()), 0);
}

TEST_F(SettingsPreferences, LanguageRowFromTheSavedChoice)
{
    uilanguage::saveChoice("xx-gone"); // no longer shipped: "Automatic"
    SettingsSheet::Model m;
    settingsprefs::fillLanguage(m);
    EXPECT_EQ(m.languageIndex, 0);
    EXPECT_EQ(m.languageCodes.size(), 17);
    EXPECT_EQ(m.languageCodes[0], "auto");
    EXPECT_EQ(m.languageLabels[1], "English");
    EXPECT_EQ(m.languageLabels[2], "Deutsch");
    EXPECT_TRUE(m.languageNote.isEmpty()); // the C locale counts as English

    uilanguage::applyTag("de");
    settingsprefs::fillLanguage(m);
    EXPECT_EQ(m.languageTitle, "Sprache | Language");
    SettingsSheet sheet(m);
    EXPECT_EQ(sheet.streamingHead.getText(), juce::String::fromUTF8("STREAMING"));
    uilanguage::applyTag("tr");
    SettingsSheet turkish(m);
    EXPECT_EQ(turkish.windowHead.getText(), "PENCERE");
    EXPECT_EQ(turkish.bounceHead.getText(), juce::String::fromUTF8("\xc3\x87\x45VR\xc4\xb0M\x44I\xc5\x9eI BOUNCE"));
    uilanguage::applyTag({});
}

} // namespace
} // namespace sonvale::ui
