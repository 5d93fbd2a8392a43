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
#include "bench/BenchReport.h"
#include "plugin/PluginProcessor.h"
#include "plugin/SavedStateCheck.h"
#include "tests/plugin/TempHome.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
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
    sonvale::bench::printLoad("at the end");
    return 0;
}
