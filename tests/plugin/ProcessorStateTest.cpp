// The state the host keeps in its projects: the container, every attribute,
// the migrations of old projects (saved blobs as fixtures), and blobs that are
// not ours or are broken.
#include "platform/Log.h"
#include "plugin/PluginProcessor.h"
#include "plugin/SavedStateCheck.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamController.h"
#include "tests/plugin/DeepInput.h"
#include "tests/plugin/TempHome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace {

namespace savedstate = sonvale::savedstate;

juce::MemoryBlock fixture(const char* name)
{
    juce::MemoryBlock block;
    const auto file = juce::File(SONVALE_STATE_FIXTURES).getChildFile(name);
    EXPECT_TRUE(file.loadFileAsData(block)) << file.getFullPathName();
    return block;
}

// The framework's container around an XML text, with an optional lie in the
// length field.
juce::MemoryBlock container(const std::string& xml, std::optional<std::uint32_t> lengthField = {})
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt(0x21324356);
    out.writeInt(static_cast<int>(lengthField.value_or(static_cast<std::uint32_t>(xml.size()))));
    out.write(xml.data(), xml.size());
    out.writeByte(0);
    out.flush();
    return block;
}

void load(SonvaleProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

int codecChoice(const SonvaleProcessor& p)
{
    const auto* param = p.parameters.getParameter("codec");
    return juce::roundToInt(param->convertFrom0to1(param->getValue()));
}

void setCodecChoice(SonvaleProcessor& p, int index)
{
    auto* param = p.parameters.getParameter("codec");
    param->setValueNotifyingHost(param->convertTo0to1(static_cast<float>(index)));
}

std::unique_ptr<juce::XmlElement> savedXml(SonvaleProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
}

// Counts the change gestures and parameter notifications a host would see.
struct HostListener : juce::AudioProcessorListener {
    std::atomic<int> gestures{0};
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override { ++gestures; }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int) override { ++gestures; }
};

class State : public ::testing::Test {
protected:
    ~State() override
    {
        SessionRegistry::instance().resetForTesting();
        SonvaleProcessor::setAacAvailableOverrideForTesting(-1);
    }
    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
};

TEST_F(State, ContainerIsOneLineOfXmlBehindMagicAndLength)
{
    SonvaleProcessor p;
    juce::MemoryBlock block;
    p.getStateInformation(block);
    const auto* bytes = static_cast<const std::uint8_t*>(block.getData());
    ASSERT_GT(block.getSize(), 9u);
    EXPECT_EQ(std::memcmp(bytes, "VC2!", 4), 0);
    std::uint32_t length = 0;
    std::memcpy(&length, bytes + 4, 4);
    EXPECT_EQ(length, block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);
    const std::string text(reinterpret_cast<const char*>(bytes + 8), length);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 0) << text;
}

TEST_F(State, EveryAttributeRoundTripsInOrder)
{
    juce::MemoryBlock block;
    juce::String savedId;
    {
        SonvaleProcessor a;
        a.recordingDisabled.store(true);
        a.remoteMode.store(true);
        a.codecWifi.store(0);
        a.codecRemote.store(2);
        a.setBouncePreview(true);
        {
            std::lock_guard lock(a.stateLock);
            a.streamName = "Front of house";
        }
        setCodecChoice(a, 2);
        a.getStateInformation(block);
        savedId = a.getInstanceId();

        const auto xml = savedXml(a);
        ASSERT_NE(xml, nullptr);
        juce::StringArray names;
        for (int i = 0; i < xml->getNumAttributes(); ++i)
            names.add(xml->getAttributeName(i));
        EXPECT_EQ(names.joinIntoString(","), "instanceId,allowRecording,remoteMode,codecWifi,codecRemote,defaultsRev,"
                                             "bouncePreview,streamName,streamPin,wasStreaming");
        EXPECT_EQ(xml->getStringAttribute("allowRecording"), "0");
        EXPECT_EQ(xml->getStringAttribute("defaultsRev"), "1");
        EXPECT_EQ(xml->getStringAttribute("wasStreaming"), "0");
        auto* param = xml->getChildByName("PARAM");
        ASSERT_NE(param, nullptr);
        EXPECT_EQ(param->getStringAttribute("id"), "codec");
        EXPECT_EQ(juce::roundToInt(param->getDoubleAttribute("value")), 2);
    } // gone, so its id is free to take

    SonvaleProcessor b;
    load(b, block);
    EXPECT_EQ(b.getInstanceId(), savedId);
    EXPECT_TRUE(b.recordingDisabled.load());
    EXPECT_TRUE(b.remoteMode.load());
    EXPECT_EQ(b.codecWifi.load(), 0);
    EXPECT_EQ(b.codecRemote.load(), 2);
    EXPECT_TRUE(b.streamFeed.bouncePreview.load());
    EXPECT_EQ(b.streamName, "Front of house");
    EXPECT_EQ(codecChoice(b), 2);
    EXPECT_FALSE(b.resumeRequested.load());
    for (const char* gone : {"defaultsRev", "instanceId", "streamPin", "streamName", "wasStreaming", "codecWifi"})
        EXPECT_FALSE(b.parameters.state.hasProperty(gone)) << gone << " is not kept in the parameter tree";

    juce::MemoryBlock again;
    b.getStateInformation(again);
    EXPECT_EQ(again, block) << "a loaded state saves the same bytes";
}

TEST_F(State, OldProjectsMigrate)
{
    struct Row {
        const char* file;
        int aacOverride;
        int codec;
        int codecWifi;
        int codecRemote;
        int migrated;
        bool remote;
        bool recordingDisabled;
        bool bouncePreview;
        const char* name;
        const char* id; // empty: the processor keeps its fresh id
        bool resume;
        bool fallbackNote;
    };
    const Row rows[] = {
        {"v0-opus192.bin", -1, 5, 5, 5, -1, false, true, true, "Sunday Mix", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", false,
         false},
        {"v0-aac128-streaming-pin.bin", -1, 9, -1, -1, -1, false, false, false, "  Stage  ",
         "aaaabbbbccccddddeeeeffff00001111", true, false},
        {"v0-aac128-streaming-pin.bin", 0, 3, -1, -1, 3, false, false, false, "  Stage  ",
         "aaaabbbbccccddddeeeeffff00001111", true, true},
        {"v1-remote-pcm.bin", -1, 2, 0, 2, -1, true, false, false, "", "", false, false},
        {"v0-bare.bin", -1, 3, -1, -1, -1, false, false, false, "", "", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.file) + " aac override " + std::to_string(r.aacOverride));
        SonvaleProcessor::setAacAvailableOverrideForTesting(r.aacOverride);
        sonvale::log::Capture log;
        SonvaleProcessor p;
        const auto freshId = p.getInstanceId();
        load(p, fixture(r.file));
        EXPECT_EQ(log.count("saved state"), 0) << "nothing refused or dropped";
        EXPECT_EQ(codecChoice(p), r.codec);
        EXPECT_EQ(p.codecWifi.load(), r.codecWifi);
        EXPECT_EQ(p.codecRemote.load(), r.codecRemote);
        EXPECT_EQ(p.migratedCodecIndex.load(), r.migrated);
        EXPECT_EQ(p.remoteMode.load(), r.remote);
        EXPECT_FALSE(p.remoteCodecForced.load()) << "a loaded project shows no forced-codec note";
        EXPECT_EQ(p.recordingDisabled.load(), r.recordingDisabled);
        EXPECT_EQ(p.streamFeed.bouncePreview.load(), r.bouncePreview);
        EXPECT_EQ(p.streamName, r.name);
        EXPECT_EQ(p.getInstanceId(), juce::String(r.id).isEmpty() ? freshId : juce::String(r.id));
        EXPECT_EQ(p.resumeRequested.load(), r.resume) << "not prepared yet: the resume waits";
        EXPECT_EQ(p.isAacFallbackActive(), r.fallbackNote);

        const auto xml = savedXml(p);
        EXPECT_EQ(xml->getStringAttribute("streamPin", "missing"), "") << "a PIN never stays in the project";
        EXPECT_EQ(xml->getStringAttribute("wasStreaming"), r.resume ? "1" : "0");
        SonvaleProcessor::setAacAvailableOverrideForTesting(-1);
    }
}

TEST_F(State, CodecMigrationRules)
{
    struct Row {
        const char* attributes;
        const char* param;
        int codec;
        int codecWifi;
        int codecRemote;
    };
    const Row rows[] = {
        {R"(codecRemote="4")", "4", 5, -1, 5},               // before the default moved
        {R"(defaultsRev="1" codecRemote="4")", "4", 4, -1, 4}, // after: a chosen 192k stays
        {R"(defaultsRev="0")", "4.4", 5, -1, -1},            // nearest integer
        {R"(defaultsRev="1" codecWifi="20")", "6", 6, 20, -1}, // out of range is kept as it is
        {R"(defaultsRev="1" remoteMode="1" codecRemote="1")", "12", 1, 12, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.attributes);
        SonvaleProcessor p;
        load(p, container(std::string("<SonvaleState ") + r.attributes + "><PARAM id=\"codec\" value=\"" + r.param +
                          "\"/></SonvaleState>"));
        EXPECT_EQ(codecChoice(p), r.codec);
        EXPECT_EQ(p.codecWifi.load(), r.codecWifi);
        EXPECT_EQ(p.codecRemote.load(), r.codecRemote);
    }

    juce::XmlElement root("SonvaleState");
    root.setAttribute("defaultsRev", 1);
    EXPECT_FALSE(SonvaleProcessor::migrateOldDefaultCodecs(root));
    EXPECT_FALSE(root.hasAttribute("defaultsRev"));
    EXPECT_EQ(SonvaleProcessor::migrateCodecState(root, false), -1) << "no PARAM child";
}

TEST_F(State, BlobsThatAreNotAStateChangeNothing)
{
    const std::string good = R"(<SonvaleState remoteMode="1" streamName="X"><PARAM id="codec" value="0"/></SonvaleState>)";
    const std::string huge = "<SonvaleState streamName=\"" + std::string(1 << 20, 'n') + "\"/>";
    struct Row {
        const char* what;
        juce::MemoryBlock blob;
    };
    const Row rows[] = {
        {"8 bytes", juce::MemoryBlock(container(good).getData(), 8)},
        {"1 byte", juce::MemoryBlock("V", 1)},
        {"wrong magic", [&] {
             auto b = container(good);
             static_cast<char*>(b.getData())[0] = 'W';
             return b;
         }()},
        {"length 0", container(good, 0u)},
        {"length past 2 GiB", container(good, 0xFFFFFFF0u)},
        {"truncated XML", juce::MemoryBlock(container(good).getData(), 40)},
        {"not XML", container("this is not xml")},
        {"another root", container(R"(<OtherState remoteMode="1"><PARAM id="codec" value="0"/></OtherState>)")},
        {"truncated huge", juce::MemoryBlock(container(huge).getData(), huge.size() / 2)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        SonvaleProcessor p;
        setCodecChoice(p, 1);
        const auto id = p.getInstanceId();
        load(p, r.blob);
        EXPECT_EQ(codecChoice(p), 1);
        EXPECT_FALSE(p.remoteMode.load());
        EXPECT_EQ(p.getInstanceId(), id);
        EXPECT_EQ(p.streamName, "");
    }

    SonvaleProcessor p;
    p.setStateInformation(nullptr, 100);
    load(p, container(huge));
    // A large but whole state loads; its name is cut to what the field takes.
    EXPECT_EQ(p.streamName, juce::String(std::string(SonvaleProcessor::kMaxStreamNameLength, 'n')));
}

// ` a0="1" a1="1" ...`: `count` attributes of distinct names.
std::string attributes(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += " a" + std::to_string(i) + "=\"1\"";
    return text;
}

// Elements nested `depth` deep under (and counting) the root.
std::string nested(int depth, const std::string& rootAttributes = {})
{
    std::string xml = "<SonvaleState" + rootAttributes + "><PARAM id=\"codec\" value=\"3\"/>";
    for (int i = 2; i <= depth; ++i)
        xml += "<T>";
    for (int i = 2; i <= depth; ++i)
        xml += "</T>";
    return xml + "</SonvaleState>";
}

// Each of these killed or hung the host inside the framework's XML parser
// (entity expansion without end, one stack frame per element, an endless
// loop, a read past the end): refused before
// parsing, with one line, and nothing changes.
TEST_F(State, HostileStatesAreRefusedBeforeTheParser)
{
    std::string wide = "<SonvaleState streamName=\"" + std::string(savedstate::kMaxXmlBytes, 'n') + "\"/>";
    struct Row {
        const char* what;
        std::string xml;
        const char* reason;
    };
    const Row rows[] = {
        {"recursive entity", R"(<!DOCTYPE SonvaleState [<!ENTITY a "x&a;">]><SonvaleState streamName="&a;"/>)",
         "DOCTYPE"},
        {"lower-case doctype", R"(<?xml version="1.0"?><!doctype SonvaleState><SonvaleState streamName="d"/>)",
         "DOCTYPE"},
        {"entity after the root opens", R"(<SonvaleState streamName="e"><!ENTITY b "b"></SonvaleState>)", "DOCTYPE"},
        {"30000 nested elements", [] {
             std::string xml = "<SonvaleState streamName=\"n\">";
             for (int i = 0; i < 30000; ++i)
                 xml += "<a>";
             return xml;
         }(),
         "deeper than 8"},
        {"one past the depth bound", nested(savedstate::kMaxDepth + 1, " streamName=\"d\""), "deeper than 8"},
        {"nesting behind a quoted '/>'", R"(<SonvaleState streamName="q"><a x="/>"><a><a><a><a><a><a><a>)",
         "deeper than 8"},
        {"over the size bound", wide, "larger than 4 MiB"},
        // The parser loops for ever on the first and reads past the end of the text on the second.
        {"a processing instruction, then text", R"(<SonvaleState streamName="p"><?x?>t</SonvaleState>)",
         "processing instruction inside an element"},
        {"a lead byte without its continuation", "<SonvaleState streamName=\"\xC3\"/>", "not UTF-8"},
        // Overlong UTF-8, which the parser's decoder reads as the markup it
        // spells: "\xC0\xBC" is its '<', "\xC0\xA2" its '"', "\xC0\xAD" its '-'.
        {"30000 levels of overlong '<' in 2 bytes", "<SonvaleState>" + repeat("\xC0\xBC" "a>", 30000), "not UTF-8"},
        {"30000 levels of overlong '<' in 3 bytes", "<SonvaleState>" + repeat("\xE0\x80\xBC" "a>", 30000), "not UTF-8"},
        {"30000 levels of overlong '<' in 4 bytes", "<SonvaleState>" + repeat("\xF0\x80\x80\xBC" "a>", 30000),
         "not UTF-8"},
        {"an attribute ended by an overlong quote",
         "<SonvaleState streamName=\"q\"><PARAM c=\"\xC0\xA2>" + repeat("<a>", 30000) + "\"/></SonvaleState>", "not UTF-8"},
        {"a comment ended by an overlong '-->'",
         "<SonvaleState streamName=\"c\"><!-- \xC0\xAD\xC0\xAD\xC0\xBE" + repeat("<a>", 30000) + " --></SonvaleState>",
         "not UTF-8"},
        {"overlong markup in a value", "<SonvaleState streamName=\"" + repeat("\xC0\xBC" "a>", 30000) + "\"/>", "not UTF-8"},
        {"a surrogate", "<SonvaleState streamName=\"\xED\xA0\x80\"/>", "not UTF-8"},
        // The parser reads "&x" on to the next ';', inside the comment, and
        // then sees the elements there.
        {"a malformed reference", "<SonvaleState streamName=\"&x\"/><!-- ;\">" + repeat("<a>", 30000) + " -->",
         "malformed character reference"},
        // The parser stops at the attribute without '=' and reads the rest
        // of the tag, quotes and all, as content.
        {"a malformed start tag", "<SonvaleState streamName=\"t\"><PARAM b c=\"" + repeat("<a>", 30000) + "\"/></SonvaleState>",
         "malformed start tag"},
        // Each took seconds in the framework's tree: a node per element, and
        // a search of the others for each attribute's name.
        {"4 MiB of flat elements", [] {
             std::string xml = "<SonvaleState streamName=\"f\"><PARAM id=\"codec\" value=\"3\"/>";
             xml += repeat("<b/>", static_cast<int>((savedstate::kMaxXmlBytes - xml.size() - 15) / 4));
             return xml + "</SonvaleState>";
         }(),
         "more than 4096 elements"},
        {"one element past the bound", "<SonvaleState streamName=\"f\">" + repeat("<b/>", 4096) + "</SonvaleState>",
         "more than 4096 elements"},
        {"CDATA sections past the bound", "<SonvaleState streamName=\"f\">" + repeat("<![CDATA[x]]>", 4096) + "</SonvaleState>",
         "more than 4096 elements"},
        {"40,000 attributes on the root", "<SonvaleState streamName=\"a\"" + attributes(40000) + "/>",
         "more than 16384 attributes"},
        {"one attribute past the bound on the root", "<SonvaleState streamName=\"a\"" + attributes(256) + "/>",
         "or 256 on one element"},
        {"one attribute past the bound in all", "<SonvaleState streamName=\"a\">"
             + repeat("<b" + attributes(256) + "/>", 64) + "</SonvaleState>",
         "more than 16384 attributes"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sonvale::log::Capture log;
        SonvaleProcessor p;
        setCodecChoice(p, 1);
        const auto id = p.getInstanceId();
        load(p, container(r.xml));
        EXPECT_EQ(codecChoice(p), 1);
        EXPECT_EQ(p.getInstanceId(), id);
        EXPECT_EQ(p.streamName, "");
        EXPECT_EQ(log.count("saved state refused"), 1);
        EXPECT_EQ(log.count(r.reason), 1);
    }
}

TEST_F(State, AStateAtTheDepthBoundLoads)
{
    sonvale::log::Capture log;
    SonvaleProcessor p;
    load(p, container(nested(savedstate::kMaxDepth, " streamName=\"deep\"")));
    EXPECT_EQ(p.streamName, "deep");
    EXPECT_EQ(codecChoice(p), 3);
    EXPECT_EQ(log.count("saved state refused"), 0);
}

// The writer spells each character outside plain ASCII as a reference and
// '"' as "&quot;": a state a read takes could once be saved up to six times
// larger, past what the next read takes, and the whole project's state was
// lost. Each row fills a state to the read's bound with the characters that
// grow most, in the part of the state a load keeps.
TEST_F(State, TheLargestStateAReadTakesIsSavedWithinWhatAReadTakes)
{
    const std::string eAcute = "\xc3\xa9";  // "&#233;": 2 bytes become 6
    const std::string nko = "\xdf\xbf";     // U+07FF, "&#2047;": 2 become 7
    const std::string quote = "\"";          // in a '-quoted value: 1 becomes 6
    const std::string del = "\x7f";          // "&#127;": 1 becomes 6
    const std::string settings = " remoteMode='1' allowRecording='0' codecRemote='2' defaultsRev='1'";
    struct Row {
        const char* what;
        std::string head, filler, tail;
        juce::String name;  // as loaded
        bool extrasDropped; // the tree's parts from a later version
    };
    const auto name = [](const std::string& c) { return juce::String::fromUTF8(repeat(c, 50).c_str()); };
    const Row rows[] = {
        {"a name of accented letters", "<SonvaleState" + settings + " streamName='", eAcute,
         "'><PARAM id='codec' value='2'/></SonvaleState>", name(eAcute), false},
        {"a name of U+07FF", "<SonvaleState" + settings + " streamName='", nko,
         "'><PARAM id='codec' value='2'/></SonvaleState>", name(nko), false},
        {"a name of quotes", "<SonvaleState" + settings + " streamName='", quote,
         "'><PARAM id='codec' value='2'/></SonvaleState>", name(quote), false},
        {"a name of DEL", "<SonvaleState" + settings + " streamName='", del,
         "'><PARAM id='codec' value='2'/></SonvaleState>", name(del), false},
        {"an instance id", "<SonvaleState" + settings + " streamName='Mix' instanceId='", eAcute,
         "'><PARAM id='codec' value='2'/></SonvaleState>", "Mix", false},
        {"an attribute of a later version", "<SonvaleState" + settings + " streamName='Mix' later='", quote,
         "'><PARAM id='codec' value='2'/></SonvaleState>", "Mix", true},
        {"an element of a later version", "<SonvaleState" + settings + " streamName='Mix'><PARAM id='codec' value='2'/><Later note='",
         quote, "'/></SonvaleState>", "Mix", true},
        {"the codec's own element", "<SonvaleState" + settings + " streamName='Mix'><PARAM id='codec' value='2' note='",
         del, "'/></SonvaleState>", "Mix", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto room = savedstate::kMaxXmlBytes - r.head.size() - r.tail.size();
        const auto xml = r.head + repeat(r.filler, static_cast<int>(room / r.filler.size())) + r.tail;
        ASSERT_LE(xml.size(), savedstate::kMaxXmlBytes);
        ASSERT_GT(xml.size(), savedstate::kMaxXmlBytes - 4);

        sonvale::log::Capture log;
        juce::MemoryBlock saved;
        {
            SonvaleProcessor p;
            load(p, container(xml));
            EXPECT_EQ(log.count("saved state refused"), 0);
            // A wrong name is megabytes long: its length tells enough.
            EXPECT_TRUE(p.streamName == r.name) << p.streamName.length() << " characters";
            EXPECT_EQ(log.count("too large to save again"), r.extrasDropped ? 1 : 0);
            p.getStateInformation(saved);
        }
        ASSERT_GT(saved.getSize(), 9u);
        EXPECT_LE(saved.getSize() - 9, savedstate::kMaxXmlBytes);
        EXPECT_EQ(savedstate::check(saved.getData(), saved.getSize()).verdict, savedstate::Verdict::ok);

        // Saved and opened again: the project keeps its settings.
        SonvaleProcessor again;
        load(again, saved);
        EXPECT_EQ(log.count("saved state refused"), 0);
        EXPECT_TRUE(again.streamName == r.name) << again.streamName.length() << " characters";
        EXPECT_TRUE(again.remoteMode.load());
        EXPECT_TRUE(again.recordingDisabled.load());
        EXPECT_EQ(again.codecRemote.load(), 2);
        EXPECT_EQ(codecChoice(again), 2);
        juce::MemoryBlock twice;
        again.getStateInformation(twice);
        EXPECT_EQ(twice.getSize(), saved.getSize()) << "saved again, the same state";
    }
}

// States at each count bound, with the ten root attributes every save
// writes, load and save as a state the next read takes.
TEST_F(State, AStateAtTheCountBoundsLoadsAndSavesAgain)
{
    const std::string ours = " instanceId=\"0f1e2d3c4b5a69788796a5b4c3d2e1f0\" allowRecording=\"1\" remoteMode=\"0\""
                             " codecWifi=\"-1\" codecRemote=\"2\" defaultsRev=\"1\" bouncePreview=\"0\""
                             " streamName=\"Mix\" streamPin=\"\" wasStreaming=\"0\"";
    const std::string param = "<PARAM id=\"codec\" value=\"2\"/>";
    const std::string root = "<SonvaleState" + ours + ">" + param;
    const std::string end = "</SonvaleState>";
    const int perElement = static_cast<int>(savedstate::kMaxAttributesPerElement);
    struct Row {
        const char* what;
        std::string xml;
    };
    const Row rows[] = {
        {"elements", root + repeat("<b/>", savedstate::kMaxElements - 2) + end},
        {"CDATA sections", root + repeat("<![CDATA[x]]>", savedstate::kMaxElements - 2) + end},
        {"attributes on the root", "<SonvaleState" + ours + attributes(perElement - 10) + ">" + param + end},
        // Twelve on the root and PARAM, the rest on 64 more elements.
        {"attributes in all", root + repeat("<b" + attributes(perElement) + "/>", 63)
                                  + "<b" + attributes(static_cast<int>(savedstate::kMaxAttributes) - 12 - 63 * perElement)
                                  + "/>" + end},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(savedstate::checkXml(r.xml), savedstate::Verdict::ok);
        sonvale::log::Capture log;
        SonvaleProcessor p;
        load(p, container(r.xml));
        EXPECT_EQ(log.count("saved state refused"), 0);
        EXPECT_EQ(log.count("were dropped, too large"), 0);
        EXPECT_EQ(p.streamName, "Mix");
        EXPECT_EQ(p.codecRemote.load(), 2);
        EXPECT_EQ(codecChoice(p), 2);
        juce::MemoryBlock saved;
        p.getStateInformation(saved);
        EXPECT_EQ(savedstate::check(saved.getData(), saved.getSize()).verdict, savedstate::Verdict::ok);
    }
}

// A state that a save would write past a count bound keeps only what this
// version knows, as one past the size bound does: saved, it loads again.
TEST_F(State, AStateASaveWouldWritePastACountBoundKeepsWhatThisVersionKnows)
{
    // 256 attributes of a later version on the root, and none of ours: a
    // save adds ten.
    sonvale::log::Capture log;
    SonvaleProcessor p;
    load(p, container("<SonvaleState" + attributes(256) + "><PARAM id=\"codec\" value=\"2\"/></SonvaleState>"));
    EXPECT_EQ(log.count("saved state refused"), 0);
    EXPECT_EQ(log.count("were dropped, too large to save again"), 1);
    EXPECT_EQ(codecChoice(p), 2);
    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    EXPECT_EQ(savedstate::check(saved.getData(), saved.getSize()).verdict, savedstate::Verdict::ok);
}

// The framework's tree decodes an attribute named "base64:..." into a block
// of the size its value names before the '.': "-1." threw out of the host
// (it aborted), "2147483647." filled 2 GiB and "100000000." took 100 MB and
// seconds. This plug-in never writes one; it is kept as text, written back
// as it came, and the rest of the state loads.
TEST_F(State, AttributesNamedBase64AreKeptAsText)
{
    struct Row {
        const char* what;
        const char* element; // where the attribute sits: "root" or "PARAM"
        const char* value;
    };
    const Row rows[] = {
        {"a negative size on the root", "root", "-1."},
        {"a negative size on a child", "PARAM", "-7.AAAA"},
        {"2 GiB", "root", "2147483647."},
        {"100 MB", "root", "100000000."},
        {"a block as the framework writes one", "root", "3.AAAA"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string attribute = std::string(" base64:blob=\"") + r.value + "\"";
        const bool onRoot = std::string(r.element) == "root";
        const std::string xml = "<SonvaleState streamName=\"n\" codecRemote=\"2\"" + (onRoot ? attribute : "")
            + "><PARAM id=\"codec\" value=\"2\"" + (onRoot ? "" : attribute) + "/></SonvaleState>";
        sonvale::log::Capture log;
        SonvaleProcessor p;
        load(p, container(xml));
        EXPECT_EQ(log.count("saved state"), 0);
        EXPECT_EQ(p.streamName, "n");
        EXPECT_EQ(p.codecRemote.load(), 2);
        EXPECT_EQ(codecChoice(p), 2);
        const auto saved = savedXml(p);
        ASSERT_NE(saved, nullptr);
        const auto* holder = onRoot ? saved.get() : saved->getChildByName("PARAM");
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->getStringAttribute("base64:blob", "missing"), r.value);
    }
}

// A tree holds no text: what a later version writes inside an element is
// dropped with one line, the element and its attributes kept. White space
// between elements (an older writer's indentation) is no text.
TEST_F(State, TextInsideElementsIsDroppedWithOneLine)
{
    struct Row {
        const char* what;
        std::string inside;
        int characters; // 0: no line
    };
    const Row rows[] = {
        {"text and CDATA", "text<![CDATA[<raw>]]>", 9},
        {"CDATA alone", "<![CDATA[<a><b>]]>", 6},
        {"indentation", "\n    ", 0},
        {"an empty CDATA section", "<![CDATA[]]>", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sonvale::log::Capture log;
        SonvaleProcessor p;
        load(p, container("<SonvaleState streamName=\"Mix\">\n  <PARAM id=\"codec\" value=\"2\"/>\n  <LATER a=\"1\">"
                          + r.inside + "</LATER>\n</SonvaleState>"));
        EXPECT_EQ(p.streamName, "Mix");
        EXPECT_EQ(codecChoice(p), 2);
        if (r.characters > 0) {
            EXPECT_EQ(log.count("saved state: "), 1);
            EXPECT_EQ(log.count(std::to_string(r.characters)
                                + " characters of text this version does not keep were dropped, the first inside <LATER>"),
                      1);
        } else {
            EXPECT_EQ(log.count("saved state"), 0);
        }
        const auto saved = savedXml(p);
        ASSERT_NE(saved, nullptr);
        const auto* later = saved->getChildByName("LATER");
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(later->getStringAttribute("a"), "1");
    }
}

// What a later version adds to the state, within reason, is kept.
TEST_F(State, PartsOfALaterVersionAreKept)
{
    SonvaleProcessor p;
    load(p, container("<SonvaleState streamName='Mix' later='x'><PARAM id='codec' value='2'/><Later note='n'/></SonvaleState>"));
    const auto xml = savedXml(p);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getStringAttribute("later"), "x");
    ASSERT_NE(xml->getChildByName("Later"), nullptr);
    EXPECT_EQ(xml->getChildByName("Later")->getStringAttribute("note"), "n");
}

// What a load keeps is written back as the framework's writer wrote it, byte
// for byte: names this version does not know where they stood, the first of
// a repeated one, every character spelled as before, the parameters'
// elements with the values the parameter holds.
TEST_F(State, ALoadedStateSavesBackAsTheFrameworkWroteIt)
{
    const std::string id = R"( instanceId="0f1e2d3c4b5a69788796a5b4c3d2e1f0")";
    // The settings every save writes, in order, `changed` in place of the defaults.
    const auto ours = [&id](std::map<std::string, std::string> changed = {}) {
        std::string text = id;
        for (const auto& [name, value] : std::initializer_list<std::pair<std::string, std::string>> {
                 {"allowRecording", "1"}, {"remoteMode", "0"}, {"codecWifi", "-1"}, {"codecRemote", "-1"},
                 {"defaultsRev", "1"}, {"bouncePreview", "0"}, {"streamName", ""}, {"streamPin", ""},
                 {"wasStreaming", "0"}})
            text += " " + name + "=\"" + (changed.count(name) ? changed[name] : value) + "\"";
        return text;
    };
    const std::string current = id + R"( defaultsRev="1")";
    struct Row {
        const char* what;
        std::string loaded, saved;
    };
    const Row rows[] = {
        {"later attributes on the root, one repeated",
         R"(<SonvaleState a="1" streamName="Mix" a="2" b='say "hi"')" + id + R"( wasStreaming="1" defaultsRev="1"><PARAM id="codec" value="2"/></SonvaleState>)",
         R"(<SonvaleState a="1" b="say &quot;hi&quot;")" + ours({{"streamName", "Mix"}, {"wasStreaming", "1"}})
             + R"(><PARAM id="codec" value="2"/></SonvaleState>)"},
        {"later attributes and elements on the codec's element",
         "<SonvaleState" + current + R"(><PARAM note="n" id="codec" extra="e" value="2" note="m"><sub k="v"><deeper/></sub>text</PARAM></SonvaleState>)",
         "<SonvaleState" + ours() + R"(><PARAM note="n" id="codec" extra="e" value="2"><sub k="v"><deeper/></sub></PARAM></SonvaleState>)"},
        {"a codec element without a value, between later elements",
         "<SonvaleState" + current + R"(><Later x="1"/><PARAM id="codec" later="y"/><After/></SonvaleState>)",
         "<SonvaleState" + ours() + R"(><Later x="1"/><PARAM id="codec" later="y"/><After/></SonvaleState>)"},
        {"no codec element: the parameter's is added",
         "<SonvaleState" + id + "/>",
         "<SonvaleState" + ours() + R"(><PARAM id="codec"/></SonvaleState>)"},
        {"an old project with two codec elements and another parameter's",
         "<SonvaleState" + id + R"( codecWifi="4"><PARAM id="codec" value="4" z="1"/><PARAM id="codec" value="4"/><PARAM id="other" value="4"/></SonvaleState>)",
         "<SonvaleState" + ours({{"codecWifi", "5"}}) + R"(><PARAM id="codec" value="5" z="1"/><PARAM id="codec" value="5"/><PARAM id="other" value="4"/></SonvaleState>)"},
        {"the codec's id on another element, last",
         "<SonvaleState" + current + R"(><PARAM id="codec" value="2"/><Other value="7" id="codec"/></SonvaleState>)",
         "<SonvaleState" + ours() + R"(><PARAM id="codec" value="2"/><Other value="7" id="codec"/></SonvaleState>)"},
        {"names in another case",
         "<sonvaleSTATE" + current + R"(><param id="codec" value="3"/><PARAM id="codec" value="1"/></sonvaleSTATE>)",
         "<sonvaleSTATE" + ours() + R"(><param id="codec" value="3"/><PARAM id="codec" value="1"/></sonvaleSTATE>)"},
        {"every kind of character",
         "<SonvaleState" + current + R"( v="&#1;&#9;&#10;&#13;&#127;&#xD800;&#0;x" w="é߿😀&lt;&gt;&amp;&apos;" u=" .,;:-()_+=?!$#@[]/|*%~{}'\"><PARAM id="codec" value="2" n="&#x10FFFF;"/></SonvaleState>)",
         R"(<SonvaleState v="&#1;&#9;&#10;&#13;&#127;&#55296;x" w="&#233;&#2047;&#128512;&lt;&gt;&amp;'" u=" .,;:-()_+=?!$#@[]/|*%~{}'\")"
             + ours() + R"(><PARAM id="codec" value="2" n="&#1114111;"/></SonvaleState>)"},
        {"Remote mode with a PCM codec",
         "<SonvaleState" + current + R"( remoteMode="1" codecRemote="-1" keep="k"><PARAM id="codec" value="0"/></SonvaleState>)",
         R"(<SonvaleState keep="k")" + ours({{"remoteMode", "1"}, {"codecWifi", "0"}}) + R"(><PARAM id="codec" value="5"/></SonvaleState>)"},
        {"later elements with text and repeated attributes",
         "<SonvaleState" + current + R"(><A a="1" a="2"><B>t<![CDATA[c]]><C c=""/></B></A><PARAM value="2" id="codec"/></SonvaleState>)",
         "<SonvaleState" + ours() + R"(><A a="1"><B><C c=""/></B></A><PARAM value="2" id="codec"/></SonvaleState>)"},
    };
    const std::string header = R"(<?xml version="1.0" encoding="UTF-8"?> )";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        SonvaleProcessor p;
        load(p, container(r.loaded));
        juce::MemoryBlock saved;
        p.getStateInformation(saved);
        EXPECT_EQ(saved, container(header + r.saved)) << saved.toString();
    }
}

TEST_F(State, LoadingNeverUsesHostGesturesOnAnyThread)
{
    // Remote mode with a PCM choice: the codec is replaced while loading.
    for (const bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread);
        SonvaleProcessor p;
        HostListener host;
        p.addListener(&host);
        const auto blob = fixture("v1-remote-pcm.bin");
        if (otherThread)
            std::thread([&] { load(p, blob); }).join();
        else
            load(p, blob);
        EXPECT_EQ(host.gestures.load(), 0);
        EXPECT_EQ(codecChoice(p), 2);
        p.removeListener(&host);
    }
}

} // namespace
