// A settings file's XML is measured before the framework's parser, which
// recurses once per nested element, sees it: each case runs on a 256 KiB
// stack, where a few thousand levels are enough to end the process.
#include "tests/plugin/DeepInput.h"
#include "tests/plugin/TempHome.h"
#include "plugin/prefs/KeptChanges.h"
#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/SettingsXml.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sonvale::settingsfile::Settings;

// `levels` nested elements around a text, as the framework prints them on one line.
std::string nested(int levels)
{
    return repeat("<a>", levels) + "x" + repeat("</a>", levels);
}

std::string file(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"sonvale.ui.scale\" val=\"125\"/>\n"
        + body + "\n</PROPERTIES>\n";
}

std::string readAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class SettingsShape : public ::testing::Test {
protected:
    // The changes no save could write go before the home folder does: the
    // worker would make it again to write them.
    ~SettingsShape() override { sonvale::settingsfile::finishPendingSaves(std::chrono::milliseconds(0)); }
    TempHome home;
    std::filesystem::path folder = home.path / "settings";
    void SetUp() override { std::filesystem::create_directories(folder); }
};

TEST_F(SettingsShape, WhatTheParserMustNotSeeIsUnreadableAndNeverSavedOver)
{
    const std::string billionLaughs = "<!DOCTYPE PROPERTIES [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                                      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n";
    struct Row {
        const char* name;
        std::string text;
        const char* reason; // nullptr: readable
    };
    const Row rows[] = {
        { "sixteen levels, the most a file may nest", file("<VALUE name=\"x\">" + nested(14) + "</VALUE>"), nullptr },
        { "seventeen levels", file("<VALUE name=\"x\">" + nested(15) + "</VALUE>"), "nests elements deeper than 16 levels" },
        { "100,000 levels in a value", file("<VALUE name=\"x\">" + nested(100000) + "</VALUE>"),
          "nests elements deeper than 16 levels" },
        { "100,000 start tags never closed",
          "<PROPERTIES><VALUE name=\"x\">" + repeat("<a>", 100000), "nests elements deeper than 16 levels" },
        // (80,000: the 1 MiB cap refuses more)
        { "80,000 levels of PROPERTIES", repeat("<PROPERTIES>", 80000), "nests elements deeper than 16 levels" },
        { "entities that expand to 10^4 characters each", billionLaughs + file("<VALUE name=\"x\" val=\"&d;\"/>"),
          "holds a DOCTYPE or other declaration" },
        // The parser loops for ever on these.
        { "a processing instruction, then text, in a value", file("<VALUE name=\"x\"><?x?>t</VALUE>"),
          "holds a processing instruction inside an element" },
        { "a processing instruction, then text, in PROPERTIES", file("<?x?>t"),
          "holds a processing instruction inside an element" },
        // The parser reads "&x" on to the next ';', inside the comment: the
        // value's quote then ends there and 100,000 levels follow.
        { "a malformed reference", file("<VALUE name=\"x\" val=\"&x\"/><!-- ;\">" + repeat("<a>", 100000) + " -->"),
          "holds a malformed character reference" },
        // The parser stops at the attribute without '=' and reads the rest of
        // the tag as content: 100,000 levels that stood in quotes.
        { "a malformed start tag", file("<VALUE name=\"x\" b c=\"" + repeat("<a>", 100000) + "\"/>"),
          "holds a malformed start tag" },
        // The parser steps over the continuation bytes a lead byte announces,
        // past the end of the text when they are missing.
        { "a hand edit in Latin-1", file("<VALUE name=\"x\" val=\"Caf\xE9\"/>"), "not UTF-8 text" },
        { "a lead byte at the end", file("") + "\xF0", "not UTF-8 text" },
        // A save would write it as a reference above U+10FFFF, which no read accepts.
        { "a code point above U+10FFFF", file("<VALUE name=\"x\"><a>\xF5\x92\xA1\xA1</a></VALUE>"), "not UTF-8 text" },
        { "every reference the parser reads to its end",
          file("<VALUE name=\"x\" val=\"&amp;&QUOT;&apos;&lt;&gt;&#10;&#1114111;&#x10FFFF;&#Xa;\"/>"), nullptr },
        { "100,000 tags inside a comment and CDATA",
          file("<!-- " + repeat("<a>", 100000) + " -->\n<VALUE name=\"x\"><b><![CDATA[" + repeat("<a>", 100000) + "]]></b></VALUE>"),
          nullptr },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder / (std::string(row.name) + ".settings");
        std::ofstream(path, std::ios::binary) << row.text;
        sonvale::log::Capture log;
        bool valid = false, saved = false;
        juce::String scale;
        runOnSmallStack([&] {
            auto f = sonvale::settingsfile::open(juce::File(path.string()));
            valid = f->isValidFile();
            scale = f->getValue("sonvale.ui.scale", "default");
            f->setValue("sonvale.ui.scale", 150);
            saved = f->saveIfNeeded();
        });
        if (row.reason == nullptr) {
            EXPECT_TRUE(valid);
            EXPECT_EQ(scale, "125");
            EXPECT_TRUE(saved);
            continue;
        }
        EXPECT_FALSE(valid);
        EXPECT_EQ(scale, "default") << "defaults for the session";
        EXPECT_FALSE(saved);
        EXPECT_EQ(readAll(path), row.text) << "never saved over";
        EXPECT_EQ(log.count(std::string("could not be read (") + row.reason + "): defaults in use"), 1);
    }
}

// A value that is XML is stored as its element's child, and that child is
// parsed once more at every save: XML deeper than a file may hold is stored
// as text instead, so the saved file still reads.
TEST_F(SettingsShape, AValueOfDeepXmlIsSavedAsTextAndReadsBack)
{
    struct Row {
        const char* name;
        std::string value;
        bool storedAsElement;
    };
    const Row rows[] = {
        { "fourteen levels", nested(14), true },
        { "fifteen levels", nested(15), false },
        // Enough for the 256 KiB stack; the escaped text stays under the 1 MiB cap.
        { "20,000 levels", nested(20000), false },
        { "a declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const juce::File path((folder / (std::string(row.name) + ".settings")).string());
        const juce::String value = juce::String::fromUTF8(row.value.c_str());
        bool saved = false, valid = false;
        juce::String back;
        runOnSmallStack([&] {
            sonvale::settingsfile::withFile(path, [&](Settings& f) {
                f.setValue("x", value);
                saved = f.saveIfNeeded();
            });
            // Another process's view: the file as written, parsed afresh.
            std::ofstream(path.getFullPathName().toStdString(), std::ios::app) << "\n";
            sonvale::settingsfile::withFile(path, [&](Settings& f) {
                valid = f.isValidFile();
                back = f.getValue("x");
            });
        });
        EXPECT_TRUE(saved);
        EXPECT_TRUE(valid);
        EXPECT_EQ(back, value);
        EXPECT_EQ(path.loadFileAsString().contains("<VALUE name=\"x\" val="), !row.storedAsElement);
    }
}

// A value kept as XML reads as its element on one line. The framework's own
// one-line form ends the process for an element that follows a text and has
// children or long attributes, so a hand-edited file could take the host down.
TEST_F(SettingsShape, AValueOfXmlReadsAsOneLine)
{
    struct Row {
        const char* name;
        const char* stored; // inside <VALUE name="x">
        const char* value;
    };
    const Row rows[] = {
        { "elements and attributes", "<VIEW w=\"640\">\n  <PANEL id=\"a&amp;b\" t=\"&#233;&lt;\"/>\n</VIEW>",
          "<VIEW w=\"640\"><PANEL id=\"a&amp;b\" t=\"&#233;&lt;\"/></VIEW>" },
        { "a text alone", "plain &amp; simple", "plain &amp; simple" },
        { "a text, then an element with children", "<a>text<b><c/></b></a>", "<a>text<b><c/></b></a>" },
        { "a text, then an element with long attributes",
          "<a>t<b one=\"0123456789012345678901234567890123456789\" two=\"0123456789012345678901234567890123456789\"/></a>",
          "<a>t<b one=\"0123456789012345678901234567890123456789\" two=\"0123456789012345678901234567890123456789\"/></a>" },
        { "a line end in an attribute and in a text", "<a n=\"1&#10;2\">x\ny</a>", "<a n=\"1&#10;2\">x\ny</a>" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder / (std::string(row.name) + ".settings");
        std::ofstream(path, std::ios::binary) << file(std::string("<VALUE name=\"x\">") + row.stored + "</VALUE>");
        bool valid = false;
        juce::String value;
        runOnSmallStack([&] {
            auto f = sonvale::settingsfile::open(juce::File(path.string()));
            valid = f->isValidFile();
            value = f->getValue("x");
        });
        EXPECT_TRUE(valid);
        EXPECT_EQ(value.toStdString(), row.value);
    }
}

// What is set is what a later read gives, byte for byte, also when the value
// looks like XML: only a value that its element's one-line form spells
// exactly is kept as that element, anything else as text. A value an earlier
// version kept as an element reads as before, and still does once the file
// has been saved again.
TEST_F(SettingsShape, AValueReadsBackExactlyAsItWasSet)
{
    struct Row {
        const char* name;
        std::string value;
        bool storedAsElement;
    };
    const Row rows[] = {
        { "text after the element", "<b>New</b> version out", false },
        { "letters beyond ASCII", "<b>Größe</b>", false },
        { "single quotes", "<a x='1'/>", false },
        { "a carriage return", "<a>x\ry</a>", false },
        { "spaces between elements", "<a> <b/> </a>", false },
        { "a leading comment", "<!-- note --><a/>", false },
        { "a leading declaration", "<?xml version=\"1.0\"?><a/>", false },
        { "an element in its one-line form", "<a x=\"1\"><b>t</b><c/></a>", true },
        { "a text, then elements", "<a>x<b/><c/></a>", true },
        { "plain", "1.4.2", false },
        { "empty", "", false },
        { "markup characters", "a < b & \"c\" > d", false },
        { "spaces and line ends", "  two\nlines\r\n  ", false },
        { "a URL", "https://example.com/a?b=1&c=2", false },
        { "other scripts and an emoji", "Gr\xC3\xB6\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5 > <", false },
        { "more double quotes than single", "\"\"'x\"", false },
        { "a tab, controls and C1", "a\tb\x01 c\xC2\x85", false },
        { "an element with the end of a CDATA section in its text", "<a>]]&gt;</a>", true },
        { "an element with letters beyond ASCII in an attribute", "<a t=\"&#233;\">x</a>", true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const juce::File path((folder / (std::string(row.name) + ".settings")).string());
        const juce::String value = juce::String::fromUTF8(row.value.c_str());
        bool saved = false;
        juce::String back;
        runOnSmallStack([&] {
            sonvale::settingsfile::withFile(path, [&](Settings& f) {
                f.setValue("x", value);
                saved = f.saveIfNeeded();
            });
            // Parsed afresh, as another process reads it.
            std::ofstream(path.getFullPathName().toStdString(), std::ios::app) << "\n";
            sonvale::settingsfile::withFile(path, [&](Settings& f) { back = f.getValue("x"); });
        });
        EXPECT_TRUE(saved);
        EXPECT_EQ(back.toStdString(), row.value);
        EXPECT_EQ(path.loadFileAsString().contains("<VALUE name=\"x\" val="), !row.storedAsElement);
        if (!row.storedAsElement) {
            juce::PropertiesFile framework(path, sonvale::settingsfile::options());
            EXPECT_EQ(framework.getValue("x").toStdString(), row.value) << "as the framework (an earlier version) reads it";
        }
    }

    // Written by an earlier version, which kept it as an element.
    const auto earlier = folder / "earlier.settings";
    std::ofstream(earlier, std::ios::binary)
        << file("<VALUE name=\"news.text\"><b>Gr&#246;&#223;e</b></VALUE>\n<VALUE name=\"news.url\"><b>New</b></VALUE>");
    const juce::File earlierFile(earlier.string());
    for (const bool savedAgain : { false, true }) {
        SCOPED_TRACE(savedAgain ? "saved again" : "as written");
        juce::String text, url;
        runOnSmallStack([&] {
            if (savedAgain) {
                sonvale::settingsfile::withFile(earlierFile, [&](Settings& f) {
                    f.setValue("other", "1");
                    ASSERT_TRUE(f.saveIfNeeded());
                });
                std::ofstream(earlier, std::ios::app) << "\n";
            }
            sonvale::settingsfile::withFile(earlierFile, [&](Settings& f) {
                text = f.getValue("news.text");
                url = f.getValue("news.url");
            });
        });
        EXPECT_EQ(text.toStdString(), "<b>Gr&#246;&#223;e</b>");
        EXPECT_EQ(url.toStdString(), "<b>New</b>");
    }
}

// A file of values the framework writes as they are (no '>', nothing beyond
// ASCII) is written byte for byte as the framework's own properties file
// writes it: an earlier version's file keeps its form when saved again.
TEST_F(SettingsShape, AFileIsWrittenInTheFrameworksForm)
{
    const std::pair<const char*, const char*> values[] = {
        { "a.key.long.enough.that.its.value.goes.on.a.line.of.its.own", "1" },
        { "empty", "" },
        { "lines", "two\nlines\r\n" },
        { "markup", "a < b & \"c\" = 'd'" },
        { "sonvale.ui.scale", "125" },
        { "xml", "<a x=\"1\"><b>t</b><c/></a>" },
    };
    const auto ours = folder / "ours.settings";
    const auto theirs = folder / "theirs.settings";
    sonvale::settingsfile::withFile(juce::File(ours.string()), [&](Settings& f) {
        for (const auto& [key, value] : values)
            f.setValue(key, value);
        ASSERT_TRUE(f.saveIfNeeded());
    });
    juce::PropertiesFile framework(juce::File(theirs.string()), sonvale::settingsfile::options());
    for (const auto& [key, value] : values) // in the order ours writes them
        framework.setValue(key, value);
    ASSERT_TRUE(framework.saveIfNeeded());
    EXPECT_EQ(readAll(ours), readAll(theirs));
}

// A file reads as the framework's own properties file reads it (as earlier
// versions read it), whatever the spelling: references in any case, line
// ends, a value held as text or as an element, a name written twice, tags in
// another case.
TEST_F(SettingsShape, AFileReadsAsTheFrameworksPropertiesFileReadsIt)
{
    const char* const bodies[] = {
        "<VALUE name=\"refs\" val=\"&AMP;&lt;&#9;&#x10FFFF;&#233;&quot;&Apos;\"/>",
        "<VALUE name=\"lines\" val=\"1\r\n2\r3\n\"/><VALUE name=\"text\">a\r\nb&#13;</VALUE>",
        "<VALUE name=\"twice\" val=\"first\"/><VALUE name=\"twice\" val=\"second\"/>",
        "<VALUE name=\"both\" val=\"attribute\">&lt;child&gt;</VALUE>",
        "<value name=\"lower\" val=\"1\"/><VALUE val=\"no name\"/><VALUE name=\"\" val=\"empty name\"/>",
        "<VALUE name=\"xml\">\n  <a x=\"&#233;\"><![CDATA[<raw>]]><b/></a>\n</VALUE><OTHER name=\"o\" val=\"1\"/>",
        "<VALUE name=\"repeat\" val=\"1\" val=\"2\" name=\"ignored\"/><!-- <VALUE name=\"c\" val=\"1\"/> -->",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const auto path = folder / "read.settings";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file(body);
        std::string problem;
        const auto ours = sonvale::settingsfile::parseValues(readAll(path), problem);
        ASSERT_NE(ours, nullptr) << problem;
        juce::PropertiesFile framework(juce::File(path.string()), sonvale::settingsfile::options());
        const auto& theirs = framework.getAllProperties();
        EXPECT_EQ(static_cast<int>(ours->size()), theirs.size());
        for (const auto& [key, value] : *ours)
            EXPECT_EQ(value.toStdString(), theirs[key].toStdString()) << key;
    }
}

// Where each value stands in the text read, so that a save can keep what it
// did not change as it was written.
TEST_F(SettingsShape, AReadPlacesEachValueInTheText)
{
    const std::string text = file("<VALUE name=\"a\">\n  <x/>\n</VALUE><VALUE name=\"a\" val=\"2\"/><VALUE val=\"3\"/>");
    std::string problem;
    sonvale::settingsfile::Layout layout;
    const auto values = sonvale::settingsfile::parseValues(text, problem, &layout);
    ASSERT_NE(values, nullptr);
    std::vector<std::string> placed;
    for (const auto& entry : layout.entries)
        placed.push_back(entry.name.toStdString() + ": " + text.substr(entry.begin, entry.end - entry.begin));
    EXPECT_EQ(placed, (std::vector<std::string> { "sonvale.ui.scale: <VALUE name=\"sonvale.ui.scale\" val=\"125\"/>",
                          "a: <VALUE name=\"a\">\n  <x/>\n</VALUE>", "a: <VALUE name=\"a\" val=\"2\"/>" }));
    EXPECT_EQ(text.substr(layout.rootBegin, layout.rootContentBegin - layout.rootBegin), "<PROPERTIES>");
    EXPECT_EQ(text.substr(layout.rootContentEnd, layout.rootEnd - layout.rootContentEnd), "</PROPERTIES>");
}

} // namespace

