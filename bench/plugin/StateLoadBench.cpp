// SonvaleProcessor::setStateInformation of the largest states the check
// admits, each shape at its bound, against loading the plug-in's own state;
// and of shapes past a bound, which the check refuses before the parser. A
// state of a million flat elements once took 5-13 s in the host, and 40,000
// attributes on one element 4.7-9.4 s (the tree grows with their square).
// CPU milliseconds of the loading thread, medians of interleaved repeats.
// Also states of character references (one attribute of "&amp;", "&#9;" or
// "&#x10FFFF;", a text of "&lt;") and of attribute names new to the
// process, at 1, 2 and 4 MiB: the framework's parser copied the value read
// so far for each reference (4 MiB held the host for minutes), so each
// doubling of the size is shown against the half, which a linear read keeps
// near 2.
// Then what once went through the framework's name pool or its writer: 4 MiB
// of new names sharing a 242-byte prefix (0.77-1.16 s against 0.30-0.37 s),
// 32 live instances each given 16,372 names new to the process (the last
// took a second each, as the pool only grew), and 4 MiB of characters the
// writer spells as references, which a load wrote out (24 MB) only to learn
// the size. And the own state followed by 64 or 300 MiB of zeros on a host's
// stream that does not give its size, through the framework's VST3 wrapper
// (IComponent::setState), which read it all first (300 MiB: 7.9 s).
#include "bench/BenchReport.h"
#include "plugin/PluginProcessor.h"
#include "plugin/SavedStateCheck.h"
#include "tests/plugin/TempHome.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace savedstate = sonvale::savedstate;

constexpr int kRepeats = 7;
constexpr const char* kRoot = "<SonvaleState streamName=\"Mix\"><PARAM id=\"codec\" value=\"3\"/>";
constexpr const char* kEnd = "</SonvaleState>";

juce::MemoryBlock container(const std::string& xml)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt(0x21324356);
    out.writeInt(static_cast<int>(xml.size()));
    out.write(xml.data(), xml.size());
    out.writeByte(0);
    out.flush();
    return block;
}

// ` a0="1" a1="1" ...`: `count` attributes whose names no other element uses.
std::string attributes(std::size_t count, std::size_t& serial)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += " a" + std::to_string(serial++) + "=\"1\"";
    return text;
}

// `element` repeated under the root, `count` times or up to the size bound.
std::string repeated(std::size_t count, const std::function<std::string()>& element)
{
    std::string xml = kRoot;
    for (std::size_t i = 0; i < count; ++i) {
        const auto e = element();
        if (xml.size() + e.size() + std::strlen(kEnd) > savedstate::kMaxXmlBytes)
            break;
        xml += e;
    }
    return xml + kEnd;
}

// 16,372 single-quoted attributes of `value` on 64 elements.
std::string spelledValues(const std::string& value)
{
    const std::size_t each = savedstate::kMaxAttributesPerElement;
    const std::size_t count = savedstate::kMaxAttributes - 12;
    std::string xml = kRoot;
    std::size_t serial = 0;
    while (serial < count) {
        xml += "<b";
        for (std::size_t i = 0; i < each && serial < count; ++i)
            xml += " v" + std::to_string(serial++) + "='" + value + "'";
        xml += "/>";
    }
    return xml + kEnd;
}

struct Case {
    std::string name;
    std::string xml;
    bool admitted;
};

std::vector<Case> cases()
{
    // The root and its PARAM are two of the elements.
    const std::size_t room = savedstate::kMaxElements - 2;
    std::size_t serial = 0;
    std::vector<Case> all;
    all.push_back({ "flat elements at the bound", repeated(room, [] { return std::string("<b/>"); }), true });
    {
        std::size_t s = 0;
        all.push_back({ "attributes on the root at the bound",
            "<SonvaleState" + attributes(savedstate::kMaxAttributesPerElement - 1, s)
                + " streamName=\"Mix\"><PARAM id=\"codec\" value=\"3\"/>" + kEnd,
            true });
    }
    // Every name new: the framework keeps one copy of each.
    const std::size_t each = savedstate::kMaxAttributesPerElement;
    all.push_back({ "attributes at the bound, each name distinct, on elements at the bound each",
        repeated((savedstate::kMaxAttributes - 4) / each, [&] { return "<b" + attributes(each, serial) + "/>"; }), true });
    all.push_back({ "CDATA sections at the bound, text dropped",
        repeated(room, [] { return std::string("<![CDATA[<raw>]]>"); }), true });
    // Each character spelled as a reference by the writer: "&quot;" (6), "&#10;" (5), "&#1;" (4).
    all.push_back({ "16,372 attributes of 240 raw '\"'", spelledValues(std::string(240, '"')), true });
    all.push_back({ "16,372 attributes of 240 raw new lines, TABs and control characters",
        spelledValues([] {
            std::string v;
            for (int i = 0; i < 80; ++i)
                v += "\n\t\x01";
            return v;
        }()),
        true });
    all.push_back({ "4 MiB of text in one element", [] {
                       std::string xml = std::string(kRoot) + "<b>";
                       xml += std::string(savedstate::kMaxXmlBytes - xml.size() - 4 - std::strlen(kEnd), 't');
                       return xml + "</b>" + kEnd;
                   }(), true });
    all.push_back({ "4 MiB of flat elements, refused", repeated(savedstate::kMaxXmlBytes, [] { return std::string("<b/>"); }),
        false });
    {
        std::size_t s = 0;
        all.push_back({ "40,000 attributes on the root, refused",
            "<SonvaleState" + attributes(40000, s) + "><PARAM id=\"codec\" value=\"3\"/>" + kEnd, false });
    }
    return all;
}

// `unit` repeated inside `head` and `tail` to about `bytes`, within the bound.
std::string filled(const std::string& head, const std::string& unit, const std::string& tail, std::size_t bytes)
{
    bytes = std::min(bytes, savedstate::kMaxXmlBytes - 64);
    std::string xml = head;
    xml.reserve(bytes + unit.size());
    while (xml.size() + unit.size() + tail.size() <= bytes)
        xml += unit;
    return xml + tail;
}

struct Shape {
    const char* name;
    // The state at about `bytes`; `run` makes every attribute name new to the process.
    std::function<std::string(std::size_t bytes, std::size_t run)> make;
};

std::vector<Shape> referenceShapes()
{
    const auto inAttribute = [](const char* reference) {
        return [reference](std::size_t bytes, std::size_t) {
            return filled("<SonvaleState streamName=\"Mix\" later=\"", reference,
                "\"><PARAM id=\"codec\" value=\"3\"/>" + std::string(kEnd), bytes);
        };
    };
    return {
        { "one attribute of &amp;", inAttribute("&amp;") },
        { "one attribute of &#9;", inAttribute("&#9;") },
        { "one attribute of &#x10FFFF;", inAttribute("&#x10FFFF;") },
        { "a text of &lt;", [](std::size_t bytes, std::size_t) {
             return filled(std::string(kRoot) + "<b>", "&lt;", "</b>" + std::string(kEnd), bytes);
         } },
        { "attributes at the bound, every name new", [](std::size_t bytes, std::size_t run) {
             // 63 elements of 256 attributes, the names as long as the size asks.
             const std::size_t each = savedstate::kMaxAttributesPerElement;
             const std::size_t count = (savedstate::kMaxAttributes - 16) / each * each;
             const std::size_t nameBytes = bytes / count > 8 ? bytes / count - 8 : 1;
             std::string xml = kRoot;
             std::size_t serial = 0;
             for (std::size_t e = 0; e < count / each; ++e) {
                 xml += "<b";
                 for (std::size_t i = 0; i < each; ++i) {
                     std::string name = "r" + std::to_string(run) + "n" + std::to_string(serial++) + "_";
                     name.resize(std::max(name.size(), nameBytes), 'x');
                     xml += " " + name + "=\"1\"";
                 }
                 xml += "/>";
             }
             return xml + kEnd;
         } },
    };
}

// Each shape at 1, 2 and 4 MiB beside the plug-in's own state, every size in
// every repeat: each size against the own state, and each against its half.
int referenceFigures(const std::function<double(const juce::MemoryBlock&)>& load, const juce::MemoryBlock& own)
{
    constexpr std::size_t kSizes[] = { 1u << 20, 2u << 20, 4u << 20 };
    std::size_t run = 1000; // names no other case used
    for (const auto& shape : referenceShapes()) {
        std::vector<double> times[3], owns;
        for (int rep = -1; rep < kRepeats; ++rep) { // the first only warms up
            double t[3] {};
            for (int k = 0; k < 3; ++k) {
                const int i = (k + rep + 3) % 3; // which size goes first turns
                const auto state = container(shape.make(kSizes[i], run++));
                if (savedstate::check(state.getData(), state.getSize()).verdict != savedstate::Verdict::ok) {
                    std::fprintf(stderr, "%s: the check refuses it\n", shape.name);
                    return 1;
                }
                t[i] = load(state);
            }
            const double o = load(own);
            if (rep < 0)
                continue;
            for (int i = 0; i < 3; ++i)
                times[i].push_back(t[i]);
            owns.push_back(o);
        }
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string("state load vs the plug-in's own state, ") + shape.name + " at "
                + std::to_string(kSizes[i] >> 20) + " MiB";
            sonvale::bench::pairedFigure(name.c_str(), times[i], owns, "ms");
        }
        for (int i = 1; i < 3; ++i) {
            const std::string name = std::string("state load, ") + shape.name + ", " + std::to_string(kSizes[i] >> 20)
                + " MiB vs " + std::to_string(kSizes[i - 1] >> 20) + " MiB (a linear read: 2)";
            sonvale::bench::pairedFigure(name.c_str(), times[i], times[i - 1], "ms");
        }
    }
    return 0;
}

// `count` names new to the process, `perElement` on each element: the run
// `run`, padded to `prefixBytes`, and a serial.
std::string newNames(std::size_t run, std::size_t prefixBytes, std::size_t perElement, std::size_t count)
{
    std::string prefix = "r" + std::to_string(run) + "n";
    prefix.resize(std::max(prefix.size(), prefixBytes), 'p');
    std::string xml = kRoot;
    for (std::size_t serial = 0; serial < count;) {
        xml += "<b";
        for (std::size_t i = 0; i < perElement && serial < count; ++i)
            xml += " " + prefix + std::to_string(serial++) + "=\"1\"";
        xml += "/>";
    }
    return xml + kEnd;
}

// New names sharing a 242-byte prefix, new to the process in each repeat.
int prefixFigure(const std::function<double(const juce::MemoryBlock&)>& load, const juce::MemoryBlock& own)
{
    std::size_t run = 5000; // names no other case uses
    std::size_t bytes = 0;
    bool refused = false;
    std::vector<double> mine, theirs;
    sonvale::bench::interleave(kRepeats, [&] {
        const auto state = container(newNames(run++, 242, 255, 64 * 255));
        bytes = state.getSize();
        refused = refused || savedstate::check(state.getData(), state.getSize()).verdict != savedstate::Verdict::ok;
        return load(state);
    }, [&] { return load(own); }, mine, theirs);
    if (refused) {
        std::fprintf(stderr, "new names sharing a prefix: the check refuses them\n");
        return 1;
    }
    const std::string name = "state load vs the plug-in's own state, 16,320 new names sharing a 242-byte prefix "
        "(64 elements of 255, " + std::to_string(bytes >> 10) + " KiB)";
    sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "ms");
    return 0;
}

// 32 live instances, each given 16,372 names new to the process.
void poolFigures(const juce::MemoryBlock& own)
{
    std::size_t run = 9000; // names no other case uses
    // Each instance stays alive, as in a project of 32 tracks, and is given
    // a state of its own names, then the own state. First of all the rows,
    // while the process has seen few names.
    constexpr int kInstances = 32;
    std::vector<std::unique_ptr<SonvaleProcessor>> live;
    std::vector<double> mine, theirs;
    for (int i = 0; i < kInstances; ++i) {
        live.push_back(std::make_unique<SonvaleProcessor>());
        const auto state = container(newNames(run++, 0, 256, savedstate::kMaxAttributes - 12));
        const auto timed = [&](const juce::MemoryBlock& block) {
            const double start = sonvale::bench::threadCpuSeconds();
            live.back()->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
            return (sonvale::bench::threadCpuSeconds() - start) * 1e3;
        };
        if (i % 2 == 0) {
            theirs.push_back(timed(own));
            mine.push_back(timed(state));
        } else {
            mine.push_back(timed(state));
            theirs.push_back(timed(own));
        }
        if (i == 0) {
            const std::string name = "state load vs the plug-in's own state, the first of 32 live instances given "
                "16,372 new names each (" + std::to_string(state.getSize() >> 10) + " KiB)";
            sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "ms");
        }
    }
    const std::vector<double> lastMine(mine.end() - 4, mine.end()), lastTheirs(theirs.end() - 4, theirs.end());
    sonvale::bench::pairedFigure("state load vs the plug-in's own state, the last four of 32 live instances given "
        "16,372 new names each", lastMine, lastTheirs, "ms");
    const std::vector<double> firstMine(mine.begin(), mine.begin() + 4);
    sonvale::bench::pairedFigure("state load, the last four of 32 live instances given 16,372 new names each vs the "
        "first four (flat: 1)", lastMine, firstMine, "ms");
}

// A host's stream that does not give its size: `head`, then `zeros` zero bytes.
class UnsizedStream final : public Steinberg::IBStream {
public:
    UnsizedStream(const juce::MemoryBlock& bytes, std::int64_t zeros)
        : head(bytes), total(static_cast<std::int64_t>(bytes.getSize()) + zeros)
    {
    }

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID wanted, void** obj) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual(wanted, Steinberg::IBStream::iid)
            || Steinberg::FUnknownPrivate::iidEqual(wanted, Steinberg::FUnknown::iid)) {
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; } // owned by the caller's scope

    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 bytes, Steinberg::int32* numBytesRead) override
    {
        const auto n = std::clamp<std::int64_t>(bytes, 0, total - position);
        auto* out = static_cast<char*>(buffer);
        const auto headSize = static_cast<std::int64_t>(head.getSize());
        for (std::int64_t i = 0; i < n; ++i, ++position)
            out[i] = position < headSize ? static_cast<const char*>(head.getData())[position] : 0;
        if (numBytesRead != nullptr)
            *numBytesRead = static_cast<Steinberg::int32>(n);
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API write(void*, Steinberg::int32, Steinberg::int32*) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        if (mode != Steinberg::IBStream::kIBSeekSet || pos != 0)
            return Steinberg::kResultFalse;
        position = 0;
        if (result != nullptr)
            *result = 0;
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override
    {
        if (pos == nullptr)
            return Steinberg::kInvalidArgument;
        *pos = position;
        return Steinberg::kResultTrue;
    }

private:
    const juce::MemoryBlock& head;
    const std::int64_t total;
    std::int64_t position = 0;
};

int streamFigures(const juce::MemoryBlock& own)
{
    // The audio module class: AB CD EF 01, 91 82 FA EB, "QmRk", "SvNd".
    const Steinberg::TUID componentClass = INLINE_UID(0xABCDEF01, 0x9182FAEB, 0x516D526B, 0x53764E64);
    void* object = nullptr;
    auto* factory = GetPluginFactory();
    if (factory == nullptr || factory->createInstance(componentClass, Steinberg::Vst::IComponent::iid, &object)
            != Steinberg::kResultOk) {
        std::fprintf(stderr, "no component from the factory\n");
        return 1;
    }
    auto* component = static_cast<Steinberg::Vst::IComponent*>(object);
    component->initialize(nullptr);
    const auto load = [component](const juce::MemoryBlock& head, std::int64_t zeros) {
        UnsizedStream stream(head, zeros);
        const double start = sonvale::bench::threadCpuSeconds();
        component->setState(&stream);
        return (sonvale::bench::threadCpuSeconds() - start) * 1e3;
    };
    for (const std::int64_t mib : { 64, 300 }) {
        std::vector<double> mine, theirs;
        sonvale::bench::interleave(3, [&] { return load(own, mib << 20); }, [&] { return load(own, 0); }, mine, theirs);
        const std::string name = "IComponent::setState vs the plug-in's own state, followed by " + std::to_string(mib)
            + " MiB of zeros on a stream that does not give its size";
        sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "ms");
    }
    component->terminate();
    component->release();
    return 0;
}

} // namespace

int main()
{
    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    sonvale::bench::printLoad("at the start");

    SonvaleProcessor processor;
    juce::MemoryBlock own;
    {
        SonvaleProcessor author;
        const auto named = container(std::string(kRoot) + kEnd);
        author.setStateInformation(named.getData(), static_cast<int>(named.getSize()));
        author.getStateInformation(own);
    }
    poolFigures(own);
    const auto load = [&processor](const juce::MemoryBlock& state) {
        const double start = sonvale::bench::threadCpuSeconds();
        processor.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        return (sonvale::bench::threadCpuSeconds() - start) * 1e3;
    };
    for (const auto& c : cases()) {
        const auto state = container(c.xml);
        const bool admitted = savedstate::check(state.getData(), state.getSize()).verdict == savedstate::Verdict::ok;
        if (admitted != c.admitted) {
            std::fprintf(stderr, "%s: the check %s it\n", c.name.c_str(), admitted ? "admits" : "refuses");
            return 1;
        }
        std::vector<double> mine, theirs;
        sonvale::bench::interleave(kRepeats, [&] { return load(state); }, [&] { return load(own); }, mine, theirs);
        const std::string name = "state load vs the plug-in's own state, " + c.name + " ("
            + std::to_string(c.xml.size() >> 10) + " KiB)";
        sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "ms");
    }
    if (referenceFigures(load, own) != 0)
        return 1;
    if (prefixFigure(load, own) != 0)
        return 1;
    if (streamFigures(own) != 0)
        return 1;
    sonvale::bench::printLoad("at the end");
    return 0;
}
