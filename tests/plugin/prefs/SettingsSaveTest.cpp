// Saving a settings file that other processes save too: every save reported
// as done keeps its change, a save never waits for another process's lock
// (the change is kept and written once it is free), a save that cannot be
// done says so and why, and a save leaves nothing behind (no temporary of an
// interrupted save, no folder made at the end of a link).
#include "tests/plugin/TempHome.h"
#include "platform/Log.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/prefs/KeptChanges.h"
#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/SettingsXml.h"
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
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// Another process holding a lock file (flock(1)) until release: on every way
// out it lets go.
class LockHolder {
public:
    explicit LockHolder(const fs::path& lockFile)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // -o: only flock itself holds the lock, so that killing it frees it.
        const char* argv[] = { "/usr/bin/flock", "-o", "-x", lockFile.c_str(), "/bin/sh", "-c", "echo held; exec cat",
            nullptr };
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        hold = in[1];
        char line[8] = {};
        held = pid > 0 && ::read(out[0], line, sizeof line) >= 4 && std::string(line, 4) == "held";
        ::close(out[0]);
    }
    ~LockHolder()
    {
        if (pid > 0)
            ::kill(pid, SIGKILL);
        release();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool holding() const { return held && pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

    void release()
    {
        if (hold >= 0)
            ::close(hold);
        hold = -1;
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
    int hold = -1;
    bool held = false;
};

// Runs a program to its end with no input, with `extraEnv` ("NAME=value")
// added to the environment; its exit status and output.
std::pair<int, std::string> runCaptured(const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv = {})
{
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    for (const auto& e : extraEnv)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return { -1, "" };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc != 0)
        return { -1, "" };
    int status = 0;
    ::waitpid(pid, &status, 0);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text };
}

class SettingsSave : public ::testing::Test {
protected:
    SettingsSave() { fs::create_directories(folder); }
    // What a case left kept goes before its home folder does.
    ~SettingsSave() override { settingsfile::finishPendingSaves(std::chrono::milliseconds(0)); }

    // What a fresh reader (JUCE's own properties file) finds in `file`.
    static juce::String stored(const fs::path& file, const char* key)
    {
        juce::PropertiesFile f(asFile(file), settingsfile::options());
        return f.getValue(key, "<absent>");
    }
    // Waits, without a bound that counts as a result, for a worker's write.
    static bool becomes(const fs::path& file, const char* key, const char* value)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stored(file, key) != value) {
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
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
// edit broke it, something else took its place): the save fails and says so
// once, and what is there stays as it is. The changes hold in this process
// and are written once the file is mended.
TEST_F(SettingsSave, AFileBrokenSinceOpeningIsNeverSavedOverAndGetsTheChangesOnceMended)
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
        settings->setValue("y", "2");
        EXPECT_FALSE(settings->saveIfNeeded());
        EXPECT_EQ(log.count("could not be saved"), 1) << "said once";
        EXPECT_EQ(settingsfile::open(asFile(path))->getValue("x"), "1") << "read in this process";
        EXPECT_EQ(settings->getValue("y"), "2");
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the worker tries again meanwhile
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "never replaced";
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(contents(path), bytes);
        }

        {
            // Mended under the lock, as any writer of ours does.
            LockHolder holder(folder / ".Sonvale.settings.lock");
            ASSERT_TRUE(holder.holding());
            fs::remove_all(path);
            storeRaw(path, "mended", "yes");
        }
        EXPECT_TRUE(becomes(path, "x", "1"));
        EXPECT_TRUE(becomes(path, "y", "2"));
        EXPECT_EQ(stored(path, "mended"), "yes");
        EXPECT_EQ(log.count("could not be saved"), 1);
        EXPECT_EQ(log.count("not saved"), 0);
    }
}

// A save writes the file back as it was read: every value it does not change
// keeps its bytes, whatever their spelling, and so does everything else in
// the file; a changed value is written in the writer's spelling where the
// file had it, a new one at the end, a removed one taken out with the space
// before it. What is written reads back as the values saved, to this
// process and to the framework's own properties file.
TEST_F(SettingsSave, AFileIsWrittenBackAsItWasRead)
{
    const fs::path path = home.settingsFile();
    const auto file = [](const std::string& root) { return "<?xml version=\"1.0\"?>\n" + root + "\n"; };
    struct Row {
        const char* name;
        std::string before;
        std::vector<std::pair<const char*, const char*>> changes; // value nullptr: removed
        std::string after;
    };
    const Row rows[] = {
        { "a value set in place",
          file("<PROPERTIES><VALUE name=\"a\" val=\"&#x31;\"/>\n <VALUE name=\"b\" val=\"2\"/></PROPERTIES>"),
          { { "b", "3" } },
          file("<PROPERTIES><VALUE name=\"a\" val=\"&#x31;\"/>\r\n  <VALUE name=\"b\" val=\"3\"/></PROPERTIES>") },
        { "a value removed",
          file("<PROPERTIES>\n\t<VALUE name=\"a\" val=\"1\"/>\n\t<VALUE name=\"b\" val=\"2\"/>\n</PROPERTIES>"),
          { { "a", nullptr } }, file("<PROPERTIES>\n\t<VALUE name=\"b\" val=\"2\"/>\n</PROPERTIES>") },
        { "a value added after the rest",
          file("<PROPERTIES><!-- mine --><OTHER x=\"1\"/><VALUE name=\"a\" val=\"\t\"/> text\n</PROPERTIES>"),
          { { "c", "x" } },
          file("<PROPERTIES><!-- mine --><OTHER x=\"1\"/><VALUE name=\"a\" val=\"\t\"/> text\r\n"
               "  <VALUE name=\"c\" val=\"x\"/>\n</PROPERTIES>") },
        { "a name written twice",
          file("<PROPERTIES>\n  <VALUE name=\"a\" val=\"1\"/>\n  <VALUE name=\"a\" val=\"2\"/>\n</PROPERTIES>"),
          { { "a", "3" } }, file("<PROPERTIES>\r\n  <VALUE name=\"a\" val=\"3\"/>\n</PROPERTIES>") },
        { "a root that closes itself", file("<properties />"), { { "a", "1" }, { "b", "2" } },
          file("<properties >\r\n  <VALUE name=\"a\" val=\"1\"/>\r\n  <VALUE name=\"b\" val=\"2\"/>\r\n"
               "</properties>") },
        { "a change to the value the file has", file("<PROPERTIES><VALUE name=\"a\" val='&#49;'/></PROPERTIES>"),
          { { "a", "1" }, { "gone", nullptr } }, file("<PROPERTIES><VALUE name=\"a\" val='&#49;'/></PROPERTIES>") },
        { "a file that ends inside its end tag", file("<PROPERTIES><VALUE name=\"a\" val=\"1\"/></PROPERTIES"),
          { { "b", "2" } },
          file("<PROPERTIES><VALUE name=\"a\" val=\"1\"/>\r\n  <VALUE name=\"b\" val=\"2\"/></PROPERTIES") },
        // The read closes the open VALUE and PROPERTIES where the end tag
        // breaks off: a new value goes in before that VALUE, or it would be
        // read as part of its value.
        { "a value that ends inside its end tag", file("<PROPERTIES><VALUE name=\"a\" val=\"1\"></VALUE"),
          { { "b", "2" } },
          file("<PROPERTIES>\r\n  <VALUE name=\"b\" val=\"2\"/><VALUE name=\"a\" val=\"1\"></VALUE") },
        { "that value changed, one before it and one added",
          file("<PROPERTIES>\n  <VALUE name=\"a\" val=\"1\"/>\n  <VALUE name=\"x.c\"><a/></VALUE"),
          { { "a", "2" }, { "n", "3" }, { "x.c", "4" } },
          file("<PROPERTIES>\r\n  <VALUE name=\"a\" val=\"2\"/>\r\n  <VALUE name=\"n\" val=\"3\"/>\r\n"
               "  <VALUE name=\"x.c\" val=\"4\"/></VALUE") },
        { "that value removed, one added", file("<PROPERTIES>\n  <VALUE name=\"x.c\"><a/></VALUE"),
          { { "x.c", nullptr }, { "n", "3" } }, file("<PROPERTIES>\r\n  <VALUE name=\"n\" val=\"3\"/></VALUE") },
        // Not a root that closes itself: the comment stays, and so does the
        // end tag.
        { "an empty root that ends inside its end tag", "<!-- hand made -->\n<PROPERTIES></PROPERTIES",
          { { "a", "1" } }, "<!-- hand made -->\n<PROPERTIES>\r\n  <VALUE name=\"a\" val=\"1\"/></PROPERTIES" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << r.before;
        juce::PropertiesFile framework(asFile(path), settingsfile::options());
        settingsfile::Settings::Values expected;
        for (const auto& key : framework.getAllProperties().getAllKeys())
            expected[key] = framework.getValue(key);
        for (const auto& [key, value] : r.changes) {
            if (value != nullptr)
                expected[key] = value;
            else
                expected.erase(key);
        }
        bool saved = false;
        settingsfile::withFile(asFile(path), [&](settingsfile::Settings& f) {
            for (const auto& [key, value] : r.changes) {
                if (value != nullptr)
                    f.setValue(key, value);
                else
                    f.removeValue(key);
            }
            saved = f.saveIfNeeded();
        });
        EXPECT_TRUE(saved);
        EXPECT_EQ(contents(path), r.after);
        juce::PropertiesFile again(asFile(path), settingsfile::options());
        settingsfile::Settings::Values read;
        for (const auto& key : again.getAllProperties().getAllKeys())
            read[key] = again.getValue(key);
        EXPECT_EQ(read, expected) << "the framework reads what was saved";
        std::ofstream(path, std::ios::app) << "\n"; // parsed afresh
        auto ours = settingsfile::open(asFile(path));
        for (const auto& [key, value] : expected)
            EXPECT_EQ(ours->getValue(key, "<absent>"), value) << key;
    }
}

// Files the read takes whose values the writer's spelling would make larger
// than the cap: raw tabs (each "&#9;" once written) and values of XML
// written compactly (the writer lays each element on a line of its own,
// indented). A save with a change (the first opening's flag) used to drop
// the largest of them for good, with a line for each; now every value stays
// as it was, and the file grows by the change alone.
TEST_F(SettingsSave, ValuesNobodyChangedAreNeverDropped)
{
    const fs::path path = home.settingsFile();
    const auto entry = [](const std::string& name, const std::string& rest) {
        return "  <VALUE name=\"" + name + "\"" + rest + "\n";
    };
    std::string tabs13, xml4000;
    for (int i = 0; i < 13; ++i)
        tabs13 += entry("tabs" + std::to_string(i), " val=\"" + std::string(21000, '\t') + "\"/>");
    std::string nested;
    for (int depth = 0; depth < 9; ++depth)
        nested = "<node>" + nested + "</node>";
    for (int i = 0; i < 4000; ++i)
        xml4000 += entry("x" + std::to_string(i), ">" + nested + "</VALUE>");
    struct Row {
        const char* name;
        std::string values;
        std::string tail; // after the values
    };
    const std::string closed = "</PROPERTIES>\n";
    const Row rows[] = {
        { "one value of 270,000 raw tabs", entry("tabs", " val=\"" + std::string(270000, '\t') + "\"/>"), closed },
        { "13 values of 21,000 raw tabs", tabs13, closed },
        { "4,000 values of compact XML", xml4000, closed },
        // The read closes that VALUE and PROPERTIES there: the change goes in
        // before that VALUE.
        { "270,000 raw tabs, the last value ending inside its end tag",
          entry("tabs", " val=\"" + std::string(270000, '\t') + "\"/>"), "  <VALUE name=\"x.c\"><a/></VALUE" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string before = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n" + r.values + r.tail;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
        ASSERT_LE(before.size(), settingsfile::kMaxSettingsBytes);
        settingsfile::Settings::Values values;
        {
            auto read = settingsfile::open(asFile(path));
            ASSERT_TRUE(read->isValidFile());
            juce::PropertiesFile framework(asFile(path), settingsfile::options());
            for (const auto& key : framework.getAllProperties().getAllKeys())
                values[key] = read->getValue(key);
            ASSERT_GT(settingsfile::fileText(values).size(), settingsfile::kMaxSettingsBytes)
                << "in the writer's spelling";
        }
        sonvale::log::Capture log;
        bool saved = false;
        settingsfile::withFile(asFile(path), [&](settingsfile::Settings& f) {
            f.setValue("firstOpenDone", true);
            saved = f.saveIfNeeded();
        });
        EXPECT_TRUE(saved);
        EXPECT_EQ(log.count("1 MiB"), 0);
        const std::string after = contents(path);
        EXPECT_EQ(after.size(), before.size() + settingsfile::fileEntryBytes("firstOpenDone", "1"));
        // The entry goes in before the line end that precedes the tail.
        const auto end = before.size() - r.tail.size() - 1;
        EXPECT_TRUE(after.compare(0, end, before, 0, end) == 0
                    && after.compare(after.size() - (before.size() - end), std::string::npos, before, end) == 0)
            << "kept byte for byte";
        values["firstOpenDone"] = "1";
        std::ofstream(path, std::ios::app) << "\n"; // parsed afresh
        auto again = settingsfile::open(asFile(path));
        juce::PropertiesFile framework(asFile(path), settingsfile::options());
        int differ = 0;
        for (const auto& [key, value] : values)
            differ += again->getValue(key, "<absent>") != value || framework.getValue(key, "<absent>") != value;
        EXPECT_EQ(differ, 0) << "of " << values.size() << " values";
    }
}

// A file the read takes can be saved with a change. The framework's writer
// makes each '>' four bytes and each 'é' six, so one value well under the
// cap would no longer fit: characters that need no reference are written as
// they are, and the framework's own reader (an earlier version's) finds the
// same values.
TEST_F(SettingsSave, AFileThatReadsCanBeSavedWithAChange)
{
    const fs::path path = home.settingsFile();
    juce::String eAcute;
    eAcute << juce::String::charToString(juce::juce_wchar(0xE9));
    struct Row {
        const char* name;
        std::string attribute; // as it stands in the file
        juce::String value;
    };
    const Row rows[] = {
        { "300,000 '>'", "val=\"" + std::string(300000, '>') + "\"", juce::String::repeatedString(">", 300000) },
        { "450,000 'é'", "val=\"" + juce::String::repeatedString(eAcute, 450000).toStdString() + "\"",
          juce::String::repeatedString(eAcute, 450000) },
        { "300,000 '\"' between single quotes", "val='" + std::string(300000, '"') + "'",
          juce::String::repeatedString("\"", 300000) },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"big\" " << r.attribute
            << "/>\n  <VALUE name=\"kept\" val=\"yes\"/>\n</PROPERTIES>\n";
        ASSERT_LE(fs::file_size(path), settingsfile::kMaxSettingsBytes);
        sonvale::log::Capture log;
        bool saved = false;
        settingsfile::withFile(asFile(path), [&](settingsfile::Settings& f) {
            ASSERT_TRUE(f.isValidFile());
            EXPECT_TRUE(f.getValue("big") == r.value) << "read as it stands";
            f.setValue("firstOpenDone", true);
            saved = f.saveIfNeeded();
        });
        EXPECT_TRUE(saved);
        EXPECT_LE(fs::file_size(path), settingsfile::kMaxSettingsBytes);
        EXPECT_EQ(log.count("saved"), 0);
        juce::PropertiesFile framework(asFile(path), settingsfile::options());
        EXPECT_EQ(framework.getValue("firstOpenDone"), "1");
        EXPECT_EQ(framework.getValue("kept"), "yes");
        EXPECT_TRUE(framework.getValue("big") == r.value);
        // Parsed afresh, as another process reads it.
        std::ofstream(path, std::ios::app) << "\n";
        auto again = settingsfile::open(asFile(path));
        ASSERT_TRUE(again->isValidFile());
        EXPECT_TRUE(again->getValue("big") == r.value);
        EXPECT_EQ(again->getValue("firstOpenDone"), "1");
    }
}

// Two values, A of 1,000,000 characters and B of 40,000, and a save that
// sets A to 900,000 and B to 200,000: with both the file would pass the cap,
// which the next read refuses. The change that adds the most to the file (B)
// is kept back, with one line that names it and only it; A's change, which
// shrinks the file, is written. B reads as set in this process and is
// written once another writer has made room.
TEST_F(SettingsSave, TheChangeThatAddsMostIsKeptBackUntilItFits)
{
    const fs::path path = home.settingsFile();
    const auto text = [](char c, int n) { return juce::String::repeatedString(juce::String::charToString(c), n); };
    {
        juce::PropertiesFile f(asFile(path), settingsfile::options());
        f.setValue("A", text('a', 1000000));
        f.setValue("B", text('b', 40000));
        f.setValue("kept", "yes");
        ASSERT_TRUE(f.saveIfNeeded());
    }
    ASSERT_LE(fs::file_size(path), settingsfile::kMaxSettingsBytes);
    sonvale::log::Capture log;
    bool saved = true;
    settingsfile::withFile(asFile(path), [&](settingsfile::Settings& f) {
        f.setValue("A", text('a', 900000));
        f.setValue("B", text('b', 200000));
        f.setValue("small", "1");
        saved = f.saveIfNeeded();
    });
    EXPECT_FALSE(saved) << "a change was kept back";
    EXPECT_EQ(stored(path, "A").length(), 900000) << "the change that shrinks the file is written";
    EXPECT_EQ(stored(path, "B").length(), 40000);
    EXPECT_EQ(stored(path, "small"), "1");
    EXPECT_EQ(stored(path, "kept"), "yes");
    EXPECT_LE(fs::file_size(path), settingsfile::kMaxSettingsBytes);
    EXPECT_EQ(log.count("larger than 1 MiB"), 1);
    EXPECT_EQ(log.count("the new value of B is not in the settings file"), 1);
    EXPECT_FALSE(log.contains("value of A")) << "nothing untrue about A";
    EXPECT_EQ(settingsfile::open(asFile(path))->getValue("B").length(), 200000) << "read in this process";

    // Another writer (the framework's own file, as an earlier version)
    // removes A: room for B.
    {
        juce::PropertiesFile f(asFile(path), settingsfile::options());
        f.removeValue("A");
        ASSERT_TRUE(f.saveIfNeeded());
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stored(path, "B").length() != 200000 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stored(path, "B").length(), 200000);
    EXPECT_EQ(stored(path, "small"), "1");
    EXPECT_EQ(log.count("larger than 1 MiB"), 1) << "said once";
    EXPECT_TRUE(settingsfile::finishPendingSaves(std::chrono::milliseconds(0))) << "nothing left to write";
}

// A change that could never fit (larger than the cap alone), saved with
// another, also when another process held the lock at the save: the other is
// written, the large one reads as set in this process with one line, and
// the exit drops it with one line that says why and names it alone, also
// when both were kept until the exit's last try, which writes the other.
TEST_F(SettingsSave, AChangeThatCanNeverFitHoldsUntilTheExit)
{
    const fs::path path = home.settingsFile();
    juce::String eAcute;
    eAcute << juce::String::charToString(juce::juce_wchar(0xE9));
    const juce::String tooLarge
        = juce::String::repeatedString(eAcute, static_cast<int>(settingsfile::kMaxSettingsBytes / 2) + 1);
    struct Row {
        const char* name;
        bool lockHeld;
        bool saveReports;  // what saveIfNeeded returns
        bool heldToTheExit; // both kept until the exit's last try, which writes the small one
    };
    for (const Row r : { Row { "saved at once", false, false, false },
                         Row { "kept for another process's lock", true, true, false },
                         Row { "both kept until the exit", true, true, true } }) {
        SCOPED_TRACE(r.name);
        storeRaw(path, "kept", "yes");
        sonvale::log::Capture log;
        std::optional<LockHolder> holder;
        if (r.lockHeld) {
            holder.emplace(folder / ".Sonvale.settings.lock");
            ASSERT_TRUE(holder->holding());
        }
        bool saved = false;
        settingsfile::withFile(asFile(path), [&](settingsfile::Settings& f) {
            f.setValue("news.text", tooLarge);
            f.setValue("small", r.name);
            saved = f.saveIfNeeded();
        });
        EXPECT_EQ(saved, r.saveReports);
        EXPECT_TRUE(settingsfile::open(asFile(path))->getValue("news.text") == tooLarge) << "read in this process";
        if (!r.heldToTheExit) {
            if (holder)
                holder->release();
            EXPECT_TRUE(becomes(path, "small", r.name));
            // The worker says what it left out once its write is done.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (log.count("the new value of news.text is not in the settings file") == 0
                   && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(log.count("the new value of news.text is not in the settings file"), 1);
        }

        if (holder)
            holder->release();
        EXPECT_FALSE(settingsfile::finishPendingSaves(std::chrono::milliseconds(0)));
        EXPECT_EQ(stored(path, "small"), r.name);
        EXPECT_EQ(stored(path, "kept"), "yes");
        EXPECT_EQ(stored(path, "news.text"), "<absent>");
        EXPECT_LE(fs::file_size(path), settingsfile::kMaxSettingsBytes);
        // The one line at the exit names what was not saved, and only that.
        EXPECT_EQ(log.count("not saved"), 1);
        EXPECT_EQ(log.count("] the new value of news.text was not saved in the settings file " + path.string()
                            + " (with it the file would be larger than 1 MiB, which the next read refuses)"),
                  1);
        EXPECT_EQ(log.count("changes to the settings file"), 0);
        EXPECT_FALSE(settingsfile::open(asFile(path))->containsKey("news.text")) << "dropped at the exit";
    }
}

// Something that is no lock file stands in the lock file's place (a FIFO
// must not block, a link must not be followed). The save gives up, says why
// and changes nothing; once the lock can be had the next save goes through.
TEST_F(SettingsSave, ALockFileThatIsNoneFailsTheSaveAndSaysWhy)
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
        { "a FIFO", "not a regular file", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); } },
        { "a folder", "its lock file", [](const fs::path& l, const fs::path&) { fs::create_directory(l); } },
        { "a link", "its lock file", [](const fs::path& l, const fs::path& e) { fs::create_symlink(e, l); } },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove_all(lockPath, ec);
        storeRaw(path, "sonvale.ui.scale", "125");
        r.place(lockPath, elsewhere);
        {
            sonvale::log::Capture log;
            sonvale::uiscale::save(150);
            EXPECT_EQ(stored(path, "sonvale.ui.scale"), "125");
            EXPECT_EQ(log.count("could not be saved"), 1);
            EXPECT_TRUE(log.contains(r.reason)) << "the reason is given";
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere))) << "the link is not followed";
        fs::remove_all(lockPath, ec);
        sonvale::log::Capture log;
        sonvale::uiscale::save(150);
        EXPECT_EQ(stored(path, "sonvale.ui.scale"), "150");
        EXPECT_EQ(log.count("could not be saved"), 0);
    }
}

// Another process holds the lock (a DAW stopped in a debugger mid-save, a
// slow network home): the saves return at once, the changes read back in
// this process, through a fresh open and through an object kept open, and
// they are in the file once the lock is free, with no line in the log.
TEST_F(SettingsSave, AChangeMadeWhileAnotherProcessHoldsTheLockIsKeptAndWrittenOnceItIsFree)
{
    const fs::path path = home.settingsFile();
    storeRaw(path, "sonvale.ui.scale", "125");
    auto keptOpen = settingsfile::open(asFile(path)); // as the version check keeps its file
    sonvale::log::Capture log;
    LockHolder holder(folder / ".Sonvale.settings.lock");
    ASSERT_TRUE(holder.holding());

    sonvale::uiscale::save(150);
    sonvale::stopconfirm::setShouldAsk(false);
    keptOpen->setValue("update.dismissed", "2.0");
    EXPECT_TRUE(keptOpen->saveIfNeeded()) << "kept, not lost";
    EXPECT_TRUE(holder.holding()) << "the saves returned before the lock was released";

    EXPECT_EQ(sonvale::uiscale::load(), 150);
    EXPECT_FALSE(sonvale::stopconfirm::shouldAsk());
    EXPECT_EQ(settingsfile::open(asFile(path))->getValue("update.dismissed"), "2.0");
    EXPECT_EQ(keptOpen->getValue("update.dismissed"), "2.0");
    EXPECT_EQ(stored(path, "sonvale.ui.scale"), "125") << "nothing written under another's lock";

    holder.release();
    EXPECT_TRUE(becomes(path, "sonvale.ui.scale", "150"));
    EXPECT_TRUE(becomes(path, "sonvale.stopConfirm.ask", "0"));
    EXPECT_TRUE(becomes(path, "update.dismissed", "2.0"));
    EXPECT_FALSE(sonvale::stopconfirm::shouldAsk());
    EXPECT_EQ(log.count("saved"), 0) << "no line for a change that was written";
}

// A kept change is never given up while the process lives: another process
// holds the lock past the point where the worker tries at its slowest (the
// real schedule, in real time) while more changes are made, or the file
// cannot be written for a while once the lock is free (a folder stands in
// its place); each change is written once it can be, and only the failure
// is said, once.
TEST_F(SettingsSave, AKeptChangeIsKeptForAsLongAsItTakes)
{
    const fs::path path = home.settingsFile();
    struct Row {
        const char* name;
        std::chrono::milliseconds held;
        bool brokenAfterwards;
    };
    // The worker's pauses from 20 ms double up to 2 s: at 2.6 s it is at its
    // slowest, and two tries later the lock is still held.
    const Row rows[] = {
        { "lock held past the slowest pace", std::chrono::milliseconds(6800), false },
        { "a folder in the file's place once the lock is free", std::chrono::milliseconds(200), true },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove_all(path, ec);
        storeRaw(path, "sonvale.ui.scale", "125");
        sonvale::log::Capture log;
        LockHolder holder(folder / ".Sonvale.settings.lock");
        ASSERT_TRUE(holder.holding());
        sonvale::uiscale::save(150);
        std::this_thread::sleep_for(r.held / 2);
        sonvale::stopconfirm::setShouldAsk(false);
        std::this_thread::sleep_for(r.held / 2);
        ASSERT_TRUE(holder.holding());
        EXPECT_EQ(sonvale::uiscale::load(), 150);
        if (r.brokenAfterwards) {
            fs::remove(path);
            fs::create_directory(path);
        }
        holder.release();
        if (r.brokenAfterwards) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (log.count("could not be saved") == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::seconds(3)); // more tries fail
            fs::remove(path);
            storeRaw(path, "sonvale.ui.scale", "125");
        }
        EXPECT_TRUE(becomes(path, "sonvale.ui.scale", "150"));
        EXPECT_TRUE(becomes(path, "sonvale.stopConfirm.ask", "0"));
        EXPECT_EQ(log.count("could not be saved"), r.brokenAfterwards ? 1 : 0);
        EXPECT_EQ(log.count("not saved"), 0);
    }
}

// At the process's exit (its exit sequence) a last try waits for the lock a
// bounded time. Freed by then, the change is written; still held, it is
// dropped with one line that says it was not saved, and reads give the
// file's value. A file that cannot be written for another cause (a folder
// in its place, with the lock free) is not waited for: its line comes at
// once, whatever the bound (a wait here is the fault: the case then fails at
// ctest's timeout).
TEST_F(SettingsSave, AtExitAKeptChangeIsWrittenOrSaidNotSavedOnce)
{
    const fs::path path = home.settingsFile();
    struct Row {
        const char* name;
        bool freeBeforeExit;
        bool folderInPlace;
        std::chrono::milliseconds bound;
        const char* line; // the reason given, or nullptr
    };
    const Row rows[] = {
        { "lock freed", true, false, std::chrono::seconds(20), nullptr },
        { "lock still held", false, false, std::chrono::milliseconds(300), "still locked by another process at exit" },
        { "a folder in the file's place", true, true, std::chrono::hours(1),
          "the file there is unreadable: not a regular file" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove_all(path, ec);
        storeRaw(path, "sonvale.ui.scale", "125");
        sonvale::log::Capture log;
        LockHolder holder(folder / ".Sonvale.settings.lock");
        ASSERT_TRUE(holder.holding());
        sonvale::uiscale::save(150);
        EXPECT_EQ(sonvale::uiscale::load(), 150);
        if (r.folderInPlace) {
            fs::remove(path);
            fs::create_directory(path);
        }
        if (r.freeBeforeExit)
            holder.release();
        const bool written = settingsfile::finishPendingSaves(r.bound);
        EXPECT_EQ(written, r.line == nullptr);
        if (!r.folderInPlace)
            EXPECT_EQ(stored(path, "sonvale.ui.scale"), r.line == nullptr ? "150" : "125");
        EXPECT_EQ(sonvale::uiscale::load(), r.line == nullptr ? 150 : r.folderInPlace ? 100 : 125);
        EXPECT_EQ(log.count("were not saved"), r.line == nullptr ? 0 : 1);
        if (r.line != nullptr)
            EXPECT_EQ(log.count(std::string("were not saved (") + r.line + ")"), 1);
        EXPECT_EQ(log.count("could not be saved"), 0) << "the exit's line is the one line";
        holder.release();
        fs::remove_all(path, ec);
        sonvale::uiscale::save(100);
        EXPECT_EQ(stored(path, "sonvale.ui.scale"), "100") << "later saves go through";
    }
}

// A file kept open (the version check keeps one for the whole process) sees
// another process save since. Every set and remove it makes is written, even
// one that matches what it first read; a key it never touched keeps the
// other process's value.
TEST_F(SettingsSave, EveryChangeIsWrittenEvenOneThatMatchesTheCopyFirstRead)
{
    const fs::path path = home.settingsFile();
    struct Row {
        const char* name;
        const char* before; // "k0" first, or nullptr
        void (*change)(settingsfile::Settings&);
        const char* k0;     // in the file afterwards
        const char* other;
    };
    const Row rows[] = {
        { "set back to the value first read", "X", [](settingsfile::Settings& f) { f.setValue("k0", "X"); }, "X",
          "<absent>" },
        { "removed after another process added it", nullptr,
          [](settingsfile::Settings& f) { f.removeValue("k0"); }, "<absent>", "<absent>" },
        { "a key only the other process set", "X", [](settingsfile::Settings& f) { f.setValue("other", "2"); }, "0",
          "2" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove(path, ec);
        storeRaw(path, "kept", "yes");
        if (r.before != nullptr)
            storeRaw(path, "k0", r.before);
        auto keptOpen = settingsfile::open(asFile(path));
        Children other; // saves k0 = "0"
        other.startSaver(path, "k", 1);
        other.release();
        ASSERT_EQ(other.wait(), std::vector<int> { 0 });
        ASSERT_EQ(stored(path, "k0"), "0");

        r.change(*keptOpen);
        ASSERT_TRUE(keptOpen->saveIfNeeded());
        EXPECT_EQ(stored(path, "k0"), r.k0);
        EXPECT_EQ(stored(path, "other"), r.other);
        EXPECT_EQ(stored(path, "kept"), "yes");
        EXPECT_EQ(keptOpen->getValue("k0", "<absent>"), r.k0) << "the kept object holds what the file does";
    }
}

// A save into a folder that takes no writes says why in the log, from the
// call that failed: a read-only disk (a bind mount, a tmpfs, in a mount
// namespace of the saver's own) or a folder this user may not write in.
TEST_F(SettingsSave, ASaveIntoAReadOnlyFolderGivesTheRealReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for mount namespaces and another user";
    // The other user must reach the folders on the way.
    fs::permissions(home.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path readOnly = home.path / "read-only";
    fs::create_directories(readOnly);
    storeRaw(readOnly / "x.settings", "kept", "yes");
    const std::string saver = SONVALE_SETTINGS_SAVER;
    const std::string dir = readOnly.string();
    const std::string file = (readOnly / "x.settings").string();
    const std::string fresh = (readOnly / "fresh.settings").string();
    struct Row {
        const char* name;
        std::vector<std::string> command;
        const char* reason;
    };
    const auto inNamespace = [&](const std::string& mount, const std::string& target) {
        return std::vector<std::string> { "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            mount + " && exec \"$1\" \"$2\" k 1", "sh", saver, target };
    };
    const Row rows[] = {
        { "a read-only bind mount",
          inNamespace("mount --bind '" + dir + "' '" + dir + "' && mount -o remount,bind,ro '" + dir + "'", file),
          "Read-only file system" },
        { "a read-only tmpfs", inNamespace("mount -t tmpfs -o ro none '" + dir + "'", fresh), "Read-only file system" },
        { "a folder another user may not write in",
          { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", saver, file, "k", "1" },
          "Permission denied" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::permissions(readOnly, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                            | fs::perms::others_read | fs::perms::others_exec);
        const auto [status, output] = runCaptured(r.command);
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("could not be saved"), std::string::npos) << output;
        EXPECT_NE(output.find(r.reason), std::string::npos) << output;
        EXPECT_EQ(output.find("No such file or directory"), std::string::npos) << output;
        EXPECT_EQ(stored(readOnly / "x.settings", "kept"), "yes");
        EXPECT_EQ(stored(readOnly / "x.settings", "k0"), "<absent>");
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
        EXPECT_EQ(sonvale::uiscale::load(), 150) << "kept in this process";
        bool saved = true;
        settingsfile::withFile({}, [&](settingsfile::Settings& f) {
            f.setValue("x", "1");
            saved = f.saveIfNeeded();
        });
        EXPECT_FALSE(saved) << "the failure reaches the caller";
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the worker tries again meanwhile
        EXPECT_FALSE(fs::exists(missing)) << "no folder made";
        EXPECT_EQ(fs::read_symlink(link), r.linkText) << "the link stays";
        EXPECT_FALSE(settingsfile::finishPendingSaves(std::chrono::milliseconds(0)));
        EXPECT_EQ(log.count("were not saved (its link leads into"), 1);
        EXPECT_EQ(sonvale::uiscale::load(), 100) << "dropped at the exit";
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

// A host that forks children which run on, has exit handlers of its own, or
// whose disk stalls (the cases program, its lock held through a descriptor of
// its own as another process would). Within a process the writes of a file
// keep the order of its changes; the exit's last try is bounded as a whole,
// and a change made after it is said not saved; a forked child writes its
// own changes and never its parent's, and leaves the parent's lock to the
// parent. Each row's "not saved" line is the only one, with the reason given.
TEST_F(SettingsSave, NoChangeIsLostOrOverwrittenAcrossThreadsForksAndTheExit)
{
    const fs::path path = home.settingsFile();
    struct Row {
        const char* name;
        std::vector<std::string> args;  // the case, and its argument
        std::vector<std::string> slow;  // the stalls of the preloaded slow disk
        std::vector<const char*> found; // lines of the output
        const char* notSaved;           // the reason the one "not saved" line gives, or nullptr
        const char* fileAsk;            // in the file at the end
    };
    const std::string slowLockOpen = "SONVALE_SLOW_LOCK_OPEN_MS=1500";
    const Row rows[] = {
        { "a newer value saved while the worker's try of an older one is under way", { "order" },
          { slowLockOpen }, { "file ask: 1", "here ask: 1" }, nullptr, "1" },
        { "exit() while the worker's write stalls", { "exit-in-write" }, { "SONVALE_SLOW_RENAME_MS=8000" },
          { "write under way: yes" }, "the last try at exit did not end in time", "<absent>" },
        { "a change by an exit handler that runs after the plug-in's", { "after-exit" }, {}, {},
          "still locked by another process at exit", "<absent>" },
        { "a child's own save after the parent kept a change", { "fork-parent-kept" }, {},
          { "file ask before the child saves: 1", "child ended: status 0", "file child: 1" }, nullptr, "1" },
        { "a child's change kept for the lock while it lives on", { "fork-child-kept", "lives" }, {},
          { "child's change written while it lives: yes", "child ended: status 0", "file child: 1" }, nullptr,
          "0" },
        { "a child's change kept for the lock when it exits at once", { "fork-child-kept", "exits" }, {},
          { "child ended: status 0", "file child: 1" }, nullptr, "0" },
        { "a child forked while the worker holds the lock", { "fork-in-write" }, { "SONVALE_SLOW_RENAME_MS=1500" },
          { "write under way: yes", "worker's write done: yes", "file ask right after the save: 1" }, nullptr, "1" },
        { "a child that calls exit", { "fork-child-ends", "exit" }, {}, { "child ended: status 0" }, nullptr, "1" },
        { "a child that calls _exit", { "fork-child-ends", "_exit" }, {}, { "child ended: status 0" }, nullptr,
          "1" },
        { "a child that execs", { "fork-child-ends", "exec" }, {}, { "child ended: status 0" }, nullptr, "1" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove_all(folder, ec);
        std::vector<std::string> command { SONVALE_SETTINGS_CASES, r.args[0], path.string() };
        command.insert(command.end(), r.args.begin() + 1, r.args.end());
        std::vector<std::string> env = r.slow;
        if (!env.empty())
            env.push_back(std::string("LD_PRELOAD=") + SONVALE_SLOW_DISK);
        const auto [status, output] = runCaptured(command, env);
        EXPECT_EQ(status, 0) << output;
        for (const char* line : r.found)
            EXPECT_NE(output.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << output;
        const auto count = [&](const std::string& text) {
            int n = 0;
            for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("not saved"), r.notSaved != nullptr ? 1 : 0) << output;
        if (r.notSaved != nullptr) {
            EXPECT_EQ(count(std::string("were not saved (") + r.notSaved + ")"), 1) << output;
        }
        EXPECT_EQ(count("could not be saved"), 0) << output;
        EXPECT_EQ(stored(path, "ask"), r.fileAsk) << output;
    }
}

} // namespace
