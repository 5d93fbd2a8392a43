// Every file the plug-in reads is outside input: a FIFO (opening one blocks
// until a writer comes), a link to /dev/zero (never ends), a folder, a file
// far over the size cap or a link loop at any of those paths must leave the
// real processor and its window loading at once, read as defaults, and stay
// where it is (the announcement cache may be replaced by one of ours). One process per case: the update file is opened once per
// process.
#include "tests/plugin/DeepInput.h"
#include "tests/plugin/TempHome.h"
#include "plugin/PluginProcessor.h"
#include "plugin/editor/SonvaleEditor.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/prefs/KeptChanges.h"
#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/UiScale.h"
#include "plugin/session/SessionRegistry.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

enum class Kind { fifo, deviceLink, folder, huge, linkLoop };

struct Case {
    const char* file; // in the user folder; "relay CA" for SONVALE_RELAY_CA_FILE
    Kind kind;
};

std::string kindName(Kind k)
{
    switch (k) {
    case Kind::fifo: return "Fifo";
    case Kind::deviceLink: return "LinkToDevZero";
    case Kind::folder: return "Folder";
    case Kind::huge: return "Huge";
    case Kind::linkLoop: return "LinkLoop";
    }
    return "?";
}

// Far over every cap (1 MiB for settings and CA files, 64 KiB for the
// announcement cache), and well-formed, so only the size refuses it: a
// settings file that asks for the largest scale.
std::string hugeContent(const std::string& file)
{
    const std::string padding(2 * 1024 * 1024 + 17, ' ');
    if (file == "announcements-cache.json")
        return "{\"body\":\"\",\"heldRev\":0,\"lastAttemptMs\":0" + padding + "}";
    if (file == "relay CA")
        return "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" + padding;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"sonvale.ui.scale\" val=\"150\"/>\n"
           "  <VALUE name=\"sonvale.stop.confirm\" val=\"0\"/>\n<!--"
        + padding + "-->\n</PROPERTIES>\n";
}

void make(const fs::path& at, Kind kind, const std::string& file)
{
    switch (kind) {
    case Kind::fifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
    case Kind::deviceLink: fs::create_symlink("/dev/zero", at); break;
    case Kind::folder: fs::create_directory(at); break;
    case Kind::huge: std::ofstream(at, std::ios::binary) << hugeContent(file); break;
    case Kind::linkLoop: fs::create_symlink(at.filename(), at); break;
    }
}

// What is at `at`, link or not, and its size: the same before and after.
std::string describe(const fs::path& at)
{
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0)
        return "absent";
    std::string out = std::to_string(st.st_mode & S_IFMT) + "/" + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode))
        out += "->" + fs::read_symlink(at).string();
    return out;
}

class HostileFile : public ::testing::TestWithParam<Case> {
protected:
    ~HostileFile() override
    {
        // What could not be written goes before the home folder does.
        sonvale::settingsfile::finishPendingSaves(std::chrono::milliseconds(0));
        SessionRegistry::instance().resetForTesting();
        unsetenv("SONVALE_RELAY_CA_FILE");
    }
    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
};

TEST_P(HostileFile, LoadsAtOnceReadsAsDefaultsAndStaysAsItIs)
{
    const Case c = GetParam();
    const std::string file = c.file;
    const fs::path folder = home.settingsFile().parent_path();
    fs::create_directories(folder);
    const fs::path at = file == "relay CA" ? home.path / "relay-ca.pem" : folder / file;
    make(at, c.kind, file);
    if (file == "relay CA")
        setenv("SONVALE_RELAY_CA_FILE", at.c_str(), 1);
    const std::string before = describe(at);

    sonvale::log::Capture log;
    {
        // A hang here is the fault: the case then fails at ctest's timeout.
        SonvaleProcessor p;
        SonvaleEditor editor(p);
        ASSERT_NE(editor.getView(), nullptr);
        EXPECT_EQ(editor.getWidth(), 640) << "the default scale";
        sonvale::uiscale::save(125);
        sonvale::stopconfirm::setShouldAsk(false);
    }
    if (file == "announcements-cache.json") {
        // Only a cache: what the module then writes may take its place.
        if (describe(at) != before) {
            std::ifstream in(at);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_EQ(text.rfind("{\"body\":", 0), 0u) << text.substr(0, 80);
        }
    } else {
        EXPECT_EQ(describe(at), before) << "never opened for writing, never replaced";
    }

    if (file == "Sonvale.settings") {
        // Defaults for the session, but the user's changes hold: kept for
        // the file, never written over it.
        EXPECT_EQ(sonvale::uiscale::load(), 125);
        EXPECT_FALSE(sonvale::stopconfirm::shouldAsk());
        EXPECT_TRUE(sonvale::analytics::installIdIfEnabled().isEmpty()) << "no usage event while it may hold an opt-out";
        EXPECT_EQ(log.count("could not be read"), 1) << "one line, not one per reader";
        EXPECT_EQ(log.count("could not be saved"), 1) << "one line, not one per change";
    } else {
        EXPECT_EQ(sonvale::uiscale::load(), 125) << "the shared file is untouched by the others";
    }
    if (file == "Sonvale.xml" || file == "SonvaleUpdate.settings")
        EXPECT_EQ(log.count("could not be read"), 1);
    if (file == "relay CA")
        EXPECT_EQ(log.count("SONVALE_RELAY_CA_FILE="), 1);
}

std::vector<Case> allCases()
{
    std::vector<Case> out;
    for (const char* file : { "Sonvale.settings", "Sonvale.xml", "SonvaleUpdate.settings", "announcements-cache.json",
                              "relay CA" })
        for (const Kind k : { Kind::fifo, Kind::deviceLink, Kind::folder, Kind::huge, Kind::linkLoop })
            out.push_back({ file, k });
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryFileTheProcessorReads, HostileFile, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.file; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name + "_" + kindName(info.param.kind);
                         });

// 100,000 nested elements in a value of each settings file: the framework's
// XML parser recurses once per level, so the processor's constructor (the
// shared file) or the window's opening (the other two) would overflow the
// host's stack. Here the whole life of the processor and its window runs on a
// 256 KiB stack, as a host's scanning thread may have. The nesting comes
// plain, and spelled in overlong UTF-8, which the parser's decoder reads as
// the markup it spells: "\xC0\xBC" is its '<'.
struct DeepForm {
    const char* name;
    std::string value; // what follows `<VALUE name="x"`
    const char* reason;
};

const DeepForm kDeepForms[] = {
    { "Plain", ">" + repeat("<a>", 100000) + repeat("</a>", 100000) + "</VALUE>",
      "nests elements deeper than 16 levels" },
    { "Overlong2", ">" + repeat("\xC0\xBC" "a>", 100000) + "</VALUE>", "not UTF-8 text" },
    { "Overlong3", ">" + repeat("\xE0\x80\xBC" "a>", 100000) + "</VALUE>", "not UTF-8 text" },
    { "Overlong4", ">" + repeat("\xF0\x80\x80\xBC" "a>", 100000) + "</VALUE>", "not UTF-8 text" },
    // A real '<' the scan took for an attribute's value: an overlong '"'
    // ends the value for the parser.
    { "QuoteEndsAttribute", "><b c=\"\xC0\xA2>" + repeat("<a>", 100000) + "\"/></VALUE>", "not UTF-8 text" },
    // ... or for a comment: an overlong "-->" ends it.
    { "CommentEnds", "><!-- \xC0\xAD\xC0\xAD\xC0\xBE" + repeat("<a>", 100000) + " --></VALUE>", "not UTF-8 text" },
    // Read as a flat value, then parsed as XML at the next save.
    { "InValue", " val=\"" + repeat("\xC0\xBC" "a>", 100000) + "\"/>", "not UTF-8 text" },
};

struct DeepCase {
    const char* file;
    const DeepForm* form;
};

void PrintTo(const DeepCase& c, std::ostream* out)
{
    *out << c.file << ", " << c.form->name;
}

class DeepSettingsFile : public ::testing::TestWithParam<DeepCase> {
protected:
    // What could not be written goes before the home folder does.
    ~DeepSettingsFile() override { sonvale::settingsfile::finishPendingSaves(std::chrono::milliseconds(0)); }
    TempHome home;
};

std::string readBytes(const fs::path& at)
{
    std::ifstream in(at, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

TEST_P(DeepSettingsFile, IsRefusedBeforeItIsParsedAndStaysAsItIs)
{
    const std::string file = GetParam().file;
    const DeepForm& form = *GetParam().form;
    const fs::path folder = home.settingsFile().parent_path();
    fs::create_directories(folder);
    const fs::path at = folder / file;
    std::ofstream(at, std::ios::binary) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                           "  <VALUE name=\"sonvale.ui.scale\" val=\"150\"/>\n  <VALUE name=\"firstOpenDone\" val=\"1\"/>\n"
                                           "  <VALUE name=\"x\""
                                        << form.value << "\n</PROPERTIES>\n";
    const std::string before = describe(at);
    const std::string bytes = readBytes(at);

    sonvale::log::Capture log;
    int width = 0, scale = 0;
    bool asks = false, analytics = false;
    runOnSmallStack([&] {
        juce::ScopedJuceInitialiser_GUI gui;
        {
            SonvaleProcessor p;
            SonvaleEditor editor(p);
            ASSERT_NE(editor.getView(), nullptr);
            width = editor.getWidth();
            sonvale::uiscale::save(125);
            sonvale::stopconfirm::setShouldAsk(false);
        }
        scale = sonvale::uiscale::load();
        asks = sonvale::stopconfirm::shouldAsk();
        analytics = !sonvale::analytics::installIdIfEnabled().isEmpty();
        SessionRegistry::instance().resetForTesting();
    });

    EXPECT_EQ(describe(at), before) << "never saved over";
    EXPECT_TRUE(readBytes(at) == bytes) << "byte for byte as it was";
    EXPECT_EQ(log.count("could not be read"), 1);
    EXPECT_EQ(log.count(std::string("could not be read (") + form.reason + ")"), 1);
    if (file == "Sonvale.settings") {
        EXPECT_EQ(width, 640) << "the default scale";
        // The user's changes hold for the session, kept for the file.
        EXPECT_EQ(scale, 125);
        EXPECT_FALSE(asks);
        EXPECT_FALSE(analytics) << "no usage event while it may hold an opt-out";
    } else {
        EXPECT_EQ(scale, 125) << "the shared file is untouched by the others";
        EXPECT_FALSE(asks);
    }
}

std::vector<DeepCase> deepCases()
{
    std::vector<DeepCase> out;
    for (const char* file : { "Sonvale.settings", "Sonvale.xml", "SonvaleUpdate.settings" })
        for (const auto& form : kDeepForms)
            out.push_back({ file, &form });
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryXmlFileTheProcessorReads, DeepSettingsFile, ::testing::ValuesIn(deepCases()),
                         [](const ::testing::TestParamInfo<DeepCase>& info) {
                             std::string name;
                             for (const char* p = info.param.file; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name + "_" + info.param.form->name;
                         });

} // namespace
