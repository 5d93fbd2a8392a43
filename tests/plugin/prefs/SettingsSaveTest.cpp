// Saving a settings file that other processes save too: every save reported
// as done keeps its change, a save that cannot be done says so, and a save
// leaves nothing behind (no temporary of an interrupted save, no folder made
// at the end of a link).
#include "tests/plugin/TempHome.h"
#include "platform/Log.h"
#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/UiScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace settingsfile = sonvale::settingsfile;

namespace {

juce::File asFile(const fs::path& p)
{
    return juce::File(juce::String::fromUTF8(p.c_str()));
}

std::string contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Child processes started by a test: killed and reaped on every way out.
class Children {
public:
    ~Children()
    {
        if (startFd >= 0)
            ::close(startFd);
        for (const pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts the saver program; it waits for `release`.
    void startSaver(const fs::path& file, const std::string& prefix, int count)
    {
        if (startFd < 0) {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            startRead = fds[0];
            startFd = fds[1];
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, startRead, STDIN_FILENO);
        const std::string program = SONVALE_SETTINGS_SAVER;
        const std::string countText = std::to_string(count);
        std::vector<char*> argv { const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()),
            const_cast<char*>(prefix.c_str()), const_cast<char*>(countText.c_str()), nullptr };
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << program;
        running.push_back(pid);
    }

    // Lets every saver go at once.
    void release()
    {
        ::close(startRead);
        ::close(startFd);
        startRead = startFd = -1;
    }

    // The exit status of each, in start order.
    std::vector<int> wait()
    {
        std::vector<int> out;
        for (const pid_t pid : running) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            out.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        running.clear();
        return out;
    }

private:
    int startRead = -1;
    int startFd = -1;
    std::vector<pid_t> running;
};

class SettingsSave : public ::testing::Test {
protected:
    SettingsSave() { fs::create_directories(folder); }

    // What a fresh reader (JUCE's own properties file) finds in `file`.
    static juce::String stored(const fs::path& file, const char* key)
    {
        juce::PropertiesFile f(asFile(file), settingsfile::options());
        return f.getValue(key, "<absent>");
    }
    static void storeRaw(const fs::path& file, const char* key, const char* value)
    {
        juce::PropertiesFile f(asFile(file), settingsfile::options());
        f.setValue(key, value);
        ASSERT_TRUE(f.saveIfNeeded());
    }

    TempHome home;
    const fs::path folder = home.settingsFile().parent_path();
};

// Two processes (two DAWs, or a DAW and its plug-in scanner) each saving 300
// keys, one save per key, at the same moment: all 600 are in the file, and
// so is what was there before. Through a link too: one process saves through
// the link, the other names the link's target.
TEST_F(SettingsSave, TwoProcessesSavingAtOnceLoseNothing)
{
    constexpr int kKeys = 300;
    const fs::path dotfiles = home.path / "dotfiles";
    fs::create_directories(dotfiles);
    struct Row {
        const char* name;
        fs::path first;  // where the first process saves
        fs::path second; // where the second one does
        fs::path file;   // the file both end up in
    };
    const fs::path linked = folder / "Linked.settings";
    fs::create_symlink(dotfiles / "linked.settings", linked);
    const Row rows[] = {
        { "one file", home.settingsFile(), home.settingsFile(), home.settingsFile() },
        { "link and its target", linked, dotfiles / "linked.settings", dotfiles / "linked.settings" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        storeRaw(r.file, "kept", "from before");
        Children children;
        children.startSaver(r.first, "a.", kKeys);
        children.startSaver(r.second, "b.", kKeys);
        children.release();
        EXPECT_EQ(children.wait(), (std::vector<int> { 0, 0 })) << "every save reported success";

        juce::PropertiesFile f(asFile(r.file), settingsfile::options());
        int missing = 0;
        for (const char* prefix : { "a.", "b." })
            for (int i = 0; i < kKeys; ++i)
                if (f.getValue(juce::String(prefix) + juce::String(i), "<absent>") != juce::String(i))
                    ++missing;
        EXPECT_EQ(missing, 0) << "of " << 2 * kKeys << " keys saved";
        EXPECT_EQ(f.getValue("kept"), "from before");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(linked)));
    }
}

// Two holders of one file in one process (a module that keeps its file open,
// another that opens it per change): each save merges its own changes into
// what the file holds by then, removals included.
TEST_F(SettingsSave, EachSaveMergesItsChangesIntoTheFileAsItIsNow)
{
    const fs::path path = home.settingsFile();
    storeRaw(path, "kept", "yes");
    storeRaw(path, "gone", "soon");
    auto first = settingsfile::open(asFile(path));
    auto second = settingsfile::open(asFile(path));
    first->setValue("x", "1");
    second->setValue("y", "2");
    second->removeValue("gone");
    ASSERT_TRUE(first->saveIfNeeded());
    ASSERT_TRUE(second->saveIfNeeded());
    EXPECT_EQ(stored(path, "x"), "1");
    EXPECT_EQ(stored(path, "y"), "2");
    EXPECT_EQ(stored(path, "gone"), "<absent>");
    EXPECT_EQ(stored(path, "kept"), "yes");

    // The first holder's next save brings it up to date with the file.
    first->setValue("z", "3");
    ASSERT_TRUE(first->saveIfNeeded());
    EXPECT_EQ(first->getValue("y"), "2");
    EXPECT_FALSE(first->containsKey("gone"));
    EXPECT_EQ(stored(path, "y"), "2");
    EXPECT_EQ(stored(path, "z"), "3");
    EXPECT_EQ(settingsfile::open(asFile(path))->getValue("z"), "3") << "what the next open finds";
}

// A file that could be read when opened but no longer can when saved (a hand
// edit broke it, something else took its place): the save fails and says so,
// and what is there stays as it is.
TEST_F(SettingsSave, AFileBrokenSinceOpeningIsNeverSavedOver)
{
    const fs::path path = home.settingsFile();
    struct Row {
        const char* name;
        void (*breakIt)(const fs::path&);
    };
    const Row rows[] = {
        { "malformed", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "<PROPERTIES><VALUE name="; } },
        { "too large",
            [](const fs::path& p) {
                std::ofstream(p, std::ios::binary) << "<PROPERTIES>" << std::string(settingsfile::kMaxSettingsBytes, ' ')
                                                   << "</PROPERTIES>";
            } },
        { "a folder", [](const fs::path& p) { fs::create_directory(p); } },
        { "a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); } },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove_all(path, ec);
        storeRaw(path, "kept", "yes");
        auto settings = settingsfile::open(asFile(path));
        ASSERT_TRUE(settings->isValidFile());
        fs::remove(path);
        r.breakIt(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::string bytes = fs::is_regular_file(path) ? contents(path) : std::string();

        sonvale::log::Capture log;
        settings->setValue("x", "1");
        EXPECT_FALSE(settings->saveIfNeeded());
        EXPECT_EQ(log.count("could not be saved"), 1);
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "never replaced";
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(contents(path), bytes);
        }
    }
}

// The lock between processes cannot be had: another process holds it for
// longer than a save may wait (stopped, wedged, hostile), or something that
// is no lock file stands in its place (a FIFO must not block, a link must not
// be followed). The save gives up, says why and changes nothing; once the
// lock can be had the next save goes through.
TEST_F(SettingsSave, ALockThatCannotBeHadFailsTheSaveAndSaysWhy)
{
    const fs::path path = home.settingsFile();
    const fs::path lockPath = folder / ".Sonvale.settings.lock";
    const fs::path elsewhere = home.path / "elsewhere";
    struct Row {
        const char* name;
        const char* reason;
        void (*place)(const fs::path& lock, const fs::path& elsewhere);
    };
    const Row rows[] = {
        { "held", "locked by another process", nullptr },
        { "a FIFO", "not a regular file", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); } },
        { "a folder", "its lock file", [](const fs::path& l, const fs::path&) { fs::create_directory(l); } },
        { "a link", "its lock file", [](const fs::path& l, const fs::path& e) { fs::create_symlink(e, l); } },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove_all(lockPath, ec);
        storeRaw(path, "sonvale.ui.scale", "125");
        int held = -1;
        if (r.place != nullptr) {
            r.place(lockPath, elsewhere);
        } else {
            held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        {
            sonvale::log::Capture log;
            sonvale::uiscale::save(150);
            EXPECT_EQ(stored(path, "sonvale.ui.scale"), "125");
            EXPECT_EQ(log.count("could not be saved"), 1);
            EXPECT_TRUE(log.contains(r.reason)) << "the reason is given";
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere))) << "the link is not followed";
        if (held >= 0)
            ::close(held);
        fs::remove_all(lockPath, ec);
        sonvale::log::Capture log;
        sonvale::uiscale::save(150);
        EXPECT_EQ(stored(path, "sonvale.ui.scale"), "150");
        EXPECT_EQ(log.count("could not be saved"), 0);
    }
}

// A save killed mid-write leaves its temporary "<file>.tmp-<pid>-<n>" beside
// the file. The next save removes those of processes that are gone and old
// ones, and nothing else: not the temporary a live process may be writing,
// not another file's, not what only looks alike.
TEST_F(SettingsSave, LeftoversOfAnInterruptedSaveAreRemoved)
{
    // A process that has ended: its pid names no process any more.
    pid_t dead = 0;
    {
        const char* argv[] = { "/bin/true", nullptr };
        ASSERT_EQ(::posix_spawn(&dead, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    }
    const std::string live = std::to_string(::getppid());
    const std::string gone = std::to_string(dead);
    enum Age { fresh, old };
    struct Row {
        std::string name;
        Age age;
        bool removed;
        bool folder = false;
    };
    const Row rows[] = {
        { "Sonvale.settings.tmp-" + gone + "-0", fresh, true },
        { "Sonvale.settings.tmp-" + gone + "-17", old, true },
        { "Sonvale.settings.tmp-" + live + "-3", fresh, false },
        { "Sonvale.settings.tmp-" + live + "-4", old, true },
        { "Sonvale.settings.tmp-" + gone + "-1x", old, false },
        { "Sonvale.settings.tmp-" + gone, old, false },
        { "Sonvale.settings.tmp-notes", old, false },
        { "Sonvale.settings.tmp--0", old, false },
        { "Sonvale.xml.tmp-" + gone + "-0", old, false },
        { "Sonvale.settings.tmp-" + gone + "-5", old, false, true },
    };
    for (const auto& r : rows) {
        const fs::path p = folder / r.name;
        if (r.folder)
            fs::create_directory(p);
        else
            std::ofstream(p) << "<PROPERTIES><VALUE name=\"half";
        if (r.age == old)
            fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }

    sonvale::uiscale::save(125);
    EXPECT_EQ(sonvale::uiscale::load(), 125);
    for (const auto& r : rows)
        EXPECT_EQ(fs::exists(folder / r.name), !r.removed) << r.name;
    int kept = 0;
    for (const auto& r : rows)
        kept += !r.removed;
    int temporaries = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        temporaries += entry.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(temporaries, kept) << "the save's own temporary is gone too";
}

// A settings file, or its folder, linked into a folder that does not exist (a
// dotfiles folder not yet restored, an unmounted disk): the save fails with a
// line in the log and makes no folder anywhere along the links.
TEST_F(SettingsSave, ALinkIntoAMissingFolderMakesNoFolder)
{
    const fs::path link = home.settingsFile();
    const fs::path missing = home.path / "gone";
    fs::create_symlink("gone/deeper/c.settings", home.path / "hop");
    struct Row {
        const char* name;
        fs::path linkText;
    };
    const Row rows[] = {
        { "absolute", missing / "deeper" / "a.settings" },
        { "relative", "../../gone/b.settings" },
        { "chain", home.path / "hop" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove(link, ec);
        fs::create_symlink(r.linkText, link);
        sonvale::log::Capture log;
        sonvale::uiscale::save(150);
        EXPECT_EQ(log.count("could not be saved"), 1);
        EXPECT_FALSE(fs::exists(missing)) << "no folder made";
        EXPECT_EQ(fs::read_symlink(link), r.linkText) << "the link stays";
        EXPECT_EQ(sonvale::uiscale::load(), 100);
        bool saved = true;
        settingsfile::withFile({}, [&](settingsfile::Settings& f) {
            f.setValue("x", "1");
            saved = f.saveIfNeeded();
        });
        EXPECT_FALSE(saved) << "the failure reaches the caller";
    }

    // The user folder itself a link to a folder that is not there.
    fs::remove_all(folder);
    fs::create_symlink(missing / "Sonvale", folder);
    sonvale::log::Capture log;
    sonvale::uiscale::save(150);
    EXPECT_EQ(log.count("could not be saved"), 1);
    EXPECT_FALSE(fs::exists(missing)) << "no folder made";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder)));
}

} // namespace
