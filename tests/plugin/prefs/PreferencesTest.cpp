/*
 * Checks the preference modules against a real settings file on disk. A test writes through one
 * side and reads through the other: it saves with a module and looks at the file with a separate
 * juce::PropertiesFile, or stores raw text and asks the module to load it. That way a value
 * remembered in the process cannot pass for one that reached the disk. The cases cover defaults,
 * rounding of the scale, broken and linked files, changes made from outside, redirection to a test
 * file, and saves from several threads.
 */
#include "tests/plugin/TempHome.h"
#include "plugin/net/NetworkServiceFlag.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/prefs/NetworkServiceSettings.h"
#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/UiLanguage.h"
#include "plugin/prefs/UiScale.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

// GoogleTest builds a new fixture for each test, so settings written by one test are not in the
// home folder of the next. Both helpers ask for the shared path on every call and therefore follow
// a change of XDG_CONFIG_HOME made in the middle of a test.
class Preferences : public ::testing::Test {
protected:
    TempHome home;

    // Reads the disk afresh, because a PropertiesFile loads its file when constructed. The
    // "<absent>" fallback tells a missing key from one stored with an empty value.
    juce::String storedValue(const char* key)
    {
        juce::PropertiesFile f(sonvale::settingsfile::sharedFile(), sonvale::settingsfile::options());
        return f.getValue(key, "<absent>");
    }
    // Stores text without the checks a module's own save would make. A failed ASSERT here returns
    // from this helper only; the calling test carries on with the failure recorded.
    void storeRaw(const char* key, const char* value)
    {
        juce::PropertiesFile f(sonvale::settingsfile::sharedFile(), sonvale::settingsfile::options());
        f.setValue(key, value);
        ASSERT_TRUE(f.saveIfNeeded());
    }
};

TEST_F(Preferences, FreshSystemGivesDefaultsAndCreatesNoFile)
{
    EXPECT_TRUE(sonvale::recdefault::load());
    EXPECT_TRUE(sonvale::stopconfirm::shouldAsk());
    EXPECT_EQ(sonvale::uiscale::load(), 100);
    EXPECT_EQ(sonvale::uilanguage::loadChoice(), "auto");
    // Must come after the loads: it shows that reading defaults does not write them out.
    EXPECT_FALSE(std::filesystem::exists(home.settingsFile()));
}

TEST_F(Preferences, FileLivesInTheOneUserFolder)
{
    sonvale::stopconfirm::setShouldAsk(false);
    EXPECT_TRUE(std::filesystem::exists(home.settingsFile()));

    const auto xdg = home.path / "xdg";
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    EXPECT_EQ(sonvale::settingsfile::sharedFile().getFullPathName().toStdString(), (xdg / "Sonvale" / "Sonvale.settings").string());
    // False was saved under the previous folder, so true here means the answer follows the path
    // and is not carried over from the file read before.
    EXPECT_TRUE(sonvale::stopconfirm::shouldAsk()) << "a fresh folder holds no settings";
    // The XDG base directory rules accept absolute paths only, so a relative value is ignored and
    // the path falls back to the one under the test's home.
    setenv("XDG_CONFIG_HOME", "relative/path", 1);
    EXPECT_EQ(sonvale::settingsfile::sharedFile().getFullPathName().toStdString(), home.settingsFile().string());
}

TEST_F(Preferences, SavesRoundTripAndKeepEveryOtherKey)
{
    // A key that none of the four modules saved below owns, to show that their writes leave
    // foreign entries alone.
    storeRaw("network.service", "off");
    sonvale::recdefault::save(false);
    sonvale::stopconfirm::setShouldAsk(false);
    sonvale::uiscale::save(150);
    sonvale::uilanguage::saveChoice("ja");

    EXPECT_FALSE(sonvale::recdefault::load());
    EXPECT_FALSE(sonvale::stopconfirm::shouldAsk());
    EXPECT_EQ(sonvale::uiscale::load(), 150);
    EXPECT_EQ(sonvale::uilanguage::loadChoice(), "ja");
    EXPECT_EQ(storedValue("network.service"), "off");

    sonvale::recdefault::save(true);
    EXPECT_TRUE(sonvale::recdefault::load());
    EXPECT_EQ(sonvale::uiscale::load(), 150);
}

TEST_F(Preferences, ScaleIsAlwaysOneOfTheSteps)
{
    struct Row {
        int percent;
        int expected;
    };
    // The steps are 100, 125 and 150, with midpoints at 112.5 and 137.5: 112 goes down to 100 and
    // 113 up to 125, 137 down to 125 and 138 up to 150. The rows at the ends of int matter because
    // a plain distance such as INT_MIN - 100 would overflow.
    const Row rows[] = { { 112, 100 }, { 113, 125 }, { 137, 125 }, { 138, 150 }, { -5, 100 }, { 1000, 150 },
        { 100, 100 }, { 125, 125 }, { 150, 150 }, { 0, 100 }, { INT_MIN, 100 }, { INT_MIN + 1, 100 },
        { INT_MAX, 150 }, { INT_MAX - 1, 150 } };
    for (const auto& r : rows) {
        EXPECT_EQ(sonvale::uiscale::sanitize(r.percent), r.expected) << r.percent;
        // Given the raw number, not the sanitized one, so the stored text proves that saving
        // rounds too: 137 must be in the file as 125.
        sonvale::uiscale::save(r.percent);
        EXPECT_EQ(storedValue("sonvale.ui.scale"), juce::String(r.expected)) << r.percent;
    }
}

TEST_F(Preferences, HandEditedScaleReadsAsNearestStep)
{
    struct Row {
        const char* stored;
        int expected;
    };
    // This text never went through save, so load has to round by itself. The 20-digit numbers do
    // not fit even 64 bits and must end at the nearer end of the range, not wrap. " 140 " is read
    // despite its spaces and is nearer to 150 than to 125.
    const Row rows[] = { { "137", 125 }, { "110", 100 }, { "99999999999999999999", 150 },
        { "-99999999999999999999", 100 }, { "-2147483648", 100 }, { "abc", 100 }, { " 140 ", 150 } };
    for (const auto& r : rows) {
        storeRaw("sonvale.ui.scale", r.stored);
        EXPECT_EQ(sonvale::uiscale::load(), r.expected) << r.stored;
    }
}

TEST_F(Preferences, MalformedFileReadsAsDefaults)
{
    std::filesystem::create_directories(home.settingsFile().parent_path());
    const juce::File file(home.settingsFile().string());
    file.replaceWithText("<PROPERTIES><VALUE name=");
    EXPECT_TRUE(sonvale::recdefault::load());
    EXPECT_EQ(sonvale::uiscale::load(), 100);
    // What the user's hand edit broke still holds their choices: a save
    // never writes over it. The change holds in this process and is written
    // into the file once the user has mended it.
    sonvale::uiscale::save(125);
    EXPECT_EQ(sonvale::uiscale::load(), 125);
    EXPECT_EQ(file.loadFileAsString(), "<PROPERTIES><VALUE name=");
    // The mended text has no scale entry, so a 125 found later can only come from the kept change.
    // The recording entry is there to show that the change is added to the new content and does
    // not replace it.
    file.replaceWithText("<PROPERTIES><VALUE name=\"sonvale.recording.allowDefault\" val=\"0\"/></PROPERTIES>");
    // The kept change is written in the background, so the test polls. The loop ends quietly after
    // 30 seconds; the expectations after it are what report a failure.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (storedValue("sonvale.ui.scale") != "125" && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(storedValue("sonvale.ui.scale"), "125");
    EXPECT_EQ(storedValue("sonvale.recording.allowDefault"), "0") << "merged into the mended file";
}

// A settings file kept in a dotfiles folder and linked into place: read
// through the link, saved to the link's target (the link stays), and what
// the user then writes to the target is what the next read finds.
TEST_F(Preferences, ALinkedFileIsReadAndSavedThroughItsLink)
{
    namespace fs = std::filesystem;
    const fs::path link = home.settingsFile();
    fs::create_directories(link.parent_path());
    const fs::path dotfiles = home.path / "dotfiles";
    fs::create_directories(dotfiles / "deeper");
    struct Row {
        const char* name;
        std::string linkText; // what the link at the settings path holds
        fs::path target;      // the file the chain ends at
        bool targetExists;
    };
    // A relative link is resolved from the folder that holds it. "../../dotfiles" therefore climbs
    // from the settings folder to the test's home, while the text of "hop" starts from the
    // dotfiles folder: settings path, then hop, then deeper/c.settings.
    const Row rows[] = {
        { "absolute", (dotfiles / "a.settings").string(), dotfiles / "a.settings", true },
        { "relative", "../../dotfiles/b.settings", dotfiles / "b.settings", true },
        { "chain", (dotfiles / "hop").string(), dotfiles / "deeper" / "c.settings", true },
        { "dangling", (dotfiles / "d.settings").string(), dotfiles / "d.settings", false },
    };
    fs::create_symlink("deeper/c.settings", dotfiles / "hop");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        // Removes the link of the previous row, not the file it points to.
        fs::remove(link, ec);
        fs::create_symlink(r.linkText, link);
        const juce::File target(juce::String(r.target.string()));
        if (r.targetExists) {
            // Written at the target directly, so the load below has to find it by following the
            // link. The install id is a key the scale save does not touch.
            juce::PropertiesFile f(target, sonvale::settingsfile::options());
            f.setValue("sonvale.ui.scale", 125);
            f.setValue("sonvale.analytics.installId", "kept");
            ASSERT_TRUE(f.saveIfNeeded());
            // An owner-only mode, so that the permission check after the save notices a target
            // recreated with ordinary default permissions.
            ASSERT_EQ(::chmod(r.target.c_str(), 0600), 0);
        }
        EXPECT_EQ(sonvale::uiscale::load(), r.targetExists ? 125 : 100);

        sonvale::uiscale::save(150);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link stays";
        EXPECT_EQ(fs::read_symlink(link).string(), r.linkText);
        {
            juce::PropertiesFile f(target, sonvale::settingsfile::options());
            EXPECT_EQ(f.getValue("sonvale.ui.scale"), "150") << "saved to the target";
            EXPECT_EQ(f.getValue("sonvale.analytics.installId", "none"), r.targetExists ? "kept" : "none");
        }
        if (r.targetExists)
            EXPECT_EQ(fs::status(r.target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // Recursive because the chain's target lies one folder further down.
        for (const auto& entry : fs::recursive_directory_iterator(dotfiles))
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "no temporary left: " << entry.path();

        // The user edits the target: the next read sees it.
        {
            juce::PropertiesFile f(target, sonvale::settingsfile::options());
            f.setValue("sonvale.ui.scale", 100);
            ASSERT_TRUE(f.saveIfNeeded());
        }
        EXPECT_EQ(sonvale::uiscale::load(), 100);
    }
}

// Reads are served from the parse of the file as it was last read; a change
// made from outside, however quick and whatever its form, is still seen: a
// rewrite in place of the same size (same file, same length, a time stamp the
// file system may not tell apart) and a replacement.
TEST_F(Preferences, EveryChangeOfTheFileIsSeen)
{
    std::filesystem::create_directories(home.settingsFile().parent_path());
    // The scales used are three characters long, so the documents have equal length and their size
    // gives no hint of a change.
    const auto document = [](const char* scale) {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"sonvale.ui.scale\" val=\"")
            + scale + "\"/>\n</PROPERTIES>\n";
    };
    // Neighbouring entries round to different steps (100, 150, 125, 150, 100), so an answer left
    // over from the round before fails in any round.
    for (const char* scale : { "110", "140", "120", "150", "100" }) {
        SCOPED_TRACE(scale);
        {
            // Opening for both input and output neither creates nor truncates. The first round
            // therefore fails to open and creates the file; later rounds write over the same file
            // from its start.
            std::fstream in(home.settingsFile(), std::ios::in | std::ios::out | std::ios::binary);
            if (!in.is_open())
                std::ofstream(home.settingsFile(), std::ios::binary) << document(scale);
            else
                in << document(scale); // the same bytes count, written over the old ones
        }
        EXPECT_EQ(sonvale::uiscale::load(), sonvale::uiscale::sanitize(std::atoi(scale)));
        EXPECT_EQ(sonvale::uiscale::load(), sonvale::uiscale::sanitize(std::atoi(scale))) << "read again";
    }
    storeRaw("sonvale.ui.scale", "125");
    EXPECT_EQ(sonvale::uiscale::load(), 125);
    sonvale::uiscale::save(150);
    EXPECT_EQ(storedValue("sonvale.ui.scale"), "150");
    EXPECT_EQ(sonvale::uiscale::load(), 150);
}

TEST_F(Preferences, TestFileRedirectsOneModuleOnly)
{
    const juce::File other(juce::String((home.path / "other.settings").string()));
    sonvale::uiscale::setTestFile(other);
    sonvale::uiscale::save(125);
    // Goes to the shared file, so the shared file exists and the missing scale below means that
    // the key was not written there.
    sonvale::stopconfirm::setShouldAsk(false);
    EXPECT_TRUE(other.existsAsFile());
    EXPECT_EQ(storedValue("sonvale.ui.scale"), "<absent>");
    EXPECT_EQ(sonvale::uiscale::load(), 125);
    // An empty File ends the redirection. The shared file never received a scale, so the load
    // falls back to 100.
    sonvale::uiscale::setTestFile({});
    EXPECT_EQ(sonvale::uiscale::load(), 100);
}

// The yes/no preferences: each under its own key, true when absent, and each
// redirected to a test file on its own.
TEST_F(Preferences, EachYesNoPreferenceKeepsToItsKey)
{
    struct Row {
        const char* key;
        bool (*read)();
        void (*write)(bool);
        void (*redirect)(const juce::File&);
    };
    const Row rows[] = {
        { "sonvale.recording.allowDefault", sonvale::recdefault::load, sonvale::recdefault::save,
            sonvale::recdefault::setTestFile },
        { "sonvale.stopConfirm.ask", sonvale::stopconfirm::shouldAsk, sonvale::stopconfirm::setShouldAsk,
            sonvale::stopconfirm::setTestFile },
    };
    const juce::File other(juce::String((home.path / "other.settings").string()));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_TRUE(r.read());
        r.write(false);
        EXPECT_EQ(storedValue(r.key), "0");
        EXPECT_FALSE(r.read());
        // The shared file now says yes and the redirected one will say no, so the value read tells
        // which of the two files was used.
        storeRaw(r.key, "1");
        EXPECT_TRUE(r.read());

        r.redirect(other);
        r.write(false);
        EXPECT_FALSE(r.read());
        EXPECT_EQ(storedValue(r.key), "1") << "the shared file is untouched";
        for (const auto& o : rows) {
            if (&o == &r)
                continue;
            // In the first row the other key is not stored yet: "<absent>" differs from "0", which
            // matches the default of true. In the second row it holds the "1" left by the first.
            EXPECT_EQ(o.read(), storedValue(o.key) != "0") << "the other one still reads the shared file";
        }
        r.redirect({});
        EXPECT_TRUE(r.read());
    }
}

// Different modules saving at the same moment: the shared lock keeps both changes.
TEST_F(Preferences, ConcurrentSavesOfDifferentKeysLoseNothing)
{
    // An even count makes the last round odd (39), so the threads end on false, 125 and false.
    // None of these is a default, so a final save lost to another thread's stale copy would show.
    constexpr int kRounds = 40;
    std::thread a([] {
        for (int i = 0; i < kRounds; ++i)
            sonvale::stopconfirm::setShouldAsk(i % 2 == 0);
    });
    std::thread b([] {
        for (int i = 0; i < kRounds; ++i)
            sonvale::uiscale::save(i % 2 == 0 ? 150 : 125);
    });
    std::thread c([] {
        for (int i = 0; i < kRounds; ++i)
            sonvale::recdefault::save(i % 2 == 0);
    });
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(sonvale::stopconfirm::shouldAsk());
    EXPECT_EQ(sonvale::uiscale::load(), 125);
    EXPECT_FALSE(sonvale::recdefault::load());
}

} // namespace

namespace {

TEST_F(Preferences, NetworkServiceKeysLiveInTheSharedFile)
{
    EXPECT_EQ(sonvale::netsvcflag::settingsValue(), "");
    // The spaces and the capital letter must come back unchanged: this read hands out the stored
    // text as it is.
    storeRaw("network.service_remote", " Always ");
    EXPECT_EQ(sonvale::netsvcflag::remoteSettingsValue(), " Always ");
    storeRaw("sonvale.stopConfirm.ask", "0");
    EXPECT_TRUE(sonvale::netsvcflag::writeSettingsOff());
    EXPECT_EQ(storedValue("network.service"), "off");
    EXPECT_EQ(sonvale::netsvcflag::settingsValue(), "off");
    EXPECT_EQ(storedValue("sonvale.stopConfirm.ask"), "0"); // the other keys stay

    // A test file takes the shared file's place for this module only.
    const juce::File other(juce::String((home.path / "svc.settings").string()));
    sonvale::netsvcflag::setTestSettingsFile(other.getFullPathName().toStdString());
    // The shared file says "off" by now, so an empty answer shows that the read has moved to the
    // test file.
    EXPECT_EQ(sonvale::netsvcflag::settingsValue(), "");
    EXPECT_TRUE(sonvale::netsvcflag::writeSettingsOff());
    // Opened after the write on purpose, since it takes in the file's content at construction.
    juce::PropertiesFile f(other, sonvale::settingsfile::options());
    EXPECT_EQ(f.getValue("network.service"), "off");
    sonvale::netsvcflag::setTestSettingsFile("");
    other.deleteFile();
}

} // namespace
