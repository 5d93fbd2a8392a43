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
#include <thread>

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
        SonvaleProcessor p;
        const auto freshId = p.getInstanceId();
        load(p, fixture(r.file));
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
    EXPECT_EQ(p.streamName.length(), 1 << 20) << "a large but whole state loads";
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
