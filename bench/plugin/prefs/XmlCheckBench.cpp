// Our XML reader (settings files and saved states): its check alone and its
// whole read against the framework's parser on the same text, at 1 and
// 4 MiB of flat elements, references, comments, attributes and text runs;
// both are linear, so the ratios stay about the same at both sizes (the
// check's search for '&' to the end of the text in every run once made 1 MiB
// of "<b/>" take seconds, and a tree of a large node for each "<b/>", grown
// by copying, made the read ten times as long as the parse). Then texts of character references, which the
// framework's parser read in time growing with their square (it copied the
// value read so far for each): one attribute of "&amp;", "&#9;" or
// "&#x10FFFF;", a text of "&lt;", and attribute names new to the text, at
// 1, 2 and 4 MiB, each against the same read at half the size.
#include "bench/BenchReport.h"
#include "platform/XmlReader.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <string>

namespace {

struct Input {
    const char* name;
    const char* element; // repeated under one root
};

const Input kInputs[] = {
    { "flat elements", "<b/>" },
    { "text between elements", "<b/>x" },
    { "elements with a reference", "<b>&amp;</b>" },
    { "comments", "<!-- a comment --><b/>" },
    { "attributes", "<b name=\"sonvale.ui.scale\" val=\"125\"/>" },
    { "attributes with references", "<b val=\"&quot;a&amp;b&quot; &#233;\"/>" },
    { "text runs", "<b>some text in an element, and more</b>" },
    { "text runs with references", "<b>a &lt; b &amp;&amp; c &gt; d&#10;</b>" },
};

struct ReferenceShape {
    const char* name;
    const char* head;
    const char* unit; // repeated; "%" in it is replaced by a serial number
    const char* tail;
};

const ReferenceShape kReferenceShapes[] = {
    { "one attribute of &amp;", "<r later=\"", "&amp;", "\"/>" },
    { "one attribute of &#9;", "<r later=\"", "&#9;", "\"/>" },
    { "one attribute of &#x10FFFF;", "<r later=\"", "&#x10FFFF;", "\"/>" },
    { "a text of &lt;", "<r>", "&lt;", "</r>" },
    { "new attribute names", "<r>", "<b n%a=\"1\" n%b=\"&amp;\"/>", "</r>" },
};

std::string referenceText(const ReferenceShape& shape, std::size_t bytes)
{
    std::string text = shape.head;
    const std::string unit = shape.unit;
    const auto mark = unit.find('%');
    for (std::size_t serial = 0; text.size() + unit.size() + 16 <= bytes; ++serial) {
        if (mark == std::string::npos) {
            text += unit;
            continue;
        }
        // Each '%' in the unit, numbered.
        for (char c : unit)
            text += c == '%' ? std::to_string(serial) : std::string(1, c);
    }
    return text + shape.tail;
}

std::string document(const char* element, std::size_t bytes)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>";
    const std::string e = element;
    while (text.size() + e.size() + 4 <= bytes)
        text += e;
    return text + "</r>";
}

} // namespace

int main()
{
    sonvale::bench::printLoad("at the start");
    int sink = 0;
    for (const std::size_t mib : { 1u, 4u }) {
        for (const auto& input : kInputs) {
            const std::string text = document(input.element, mib << 20);
            const juce::String asString = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
            const auto check = [&] {
                const double start = sonvale::bench::threadCpuSeconds();
                sink += static_cast<int>(sonvale::xml::check(text, { 16, text.size(), {} }));
                return (sonvale::bench::threadCpuSeconds() - start) * 1e3;
            };
            const auto parse = [&] {
                const double start = sonvale::bench::threadCpuSeconds();
                const auto root = juce::XmlDocument(asString).getDocumentElement();
                const double ms = (sonvale::bench::threadCpuSeconds() - start) * 1e3;
                sink += root != nullptr ? root->getNumChildElements() : -1;
                return ms;
            };
            if (sonvale::xml::check(text, { 16, text.size(), {} }) != sonvale::xml::Verdict::ok) {
                std::fprintf(stderr, "%s: the check refuses the input\n", input.name);
                return 1;
            }
            const auto read = [&] {
                const double start = sonvale::bench::threadCpuSeconds();
                const auto document = sonvale::xml::read(text, { 16, text.size(), {} });
                const double ms = (sonvale::bench::threadCpuSeconds() - start) * 1e3;
                sink += document.root ? static_cast<int>(document.root->children.size()) : -1;
                return ms;
            };
            std::vector<double> mine, theirs;
            sonvale::bench::interleave(7, check, parse, mine, theirs);
            std::string name = "xml check vs parse, " + std::to_string(mib) + " MiB of " + input.name;
            sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "ms");
            mine.clear();
            theirs.clear();
            sonvale::bench::interleave(7, read, parse, mine, theirs);
            name = "xml read vs parse, " + std::to_string(mib) + " MiB of " + input.name;
            sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "ms");
        }
    }
    for (const auto& shape : kReferenceShapes) {
        std::vector<double> times[3];
        constexpr std::size_t kSizes[] = { 1u << 20, 2u << 20, 4u << 20 };
        std::string texts[3];
        for (int i = 0; i < 3; ++i)
            texts[i] = referenceText(shape, kSizes[i]);
        for (int rep = -1; rep < 7; ++rep) {
            for (int k = 0; k < 3; ++k) {
                const int i = (k + rep + 3) % 3;
                const double start = sonvale::bench::threadCpuSeconds();
                const auto document = sonvale::xml::read(texts[i], { 16, texts[i].size(), {} });
                const double ms = (sonvale::bench::threadCpuSeconds() - start) * 1e3;
                if (!document.root) {
                    std::fprintf(stderr, "%s: no root read\n", shape.name);
                    return 1;
                }
                if (rep >= 0)
                    times[i].push_back(ms);
            }
        }
        for (int i = 1; i < 3; ++i) {
            const std::string name = std::string("xml read, ") + shape.name + ", " + std::to_string(kSizes[i] >> 20)
                + " MiB vs " + std::to_string(kSizes[i - 1] >> 20) + " MiB (a linear read: 2)";
            sonvale::bench::pairedFigure(name.c_str(), times[i], times[i - 1], "ms");
        }
    }
    sonvale::bench::printLoad("at the end");
    return sink == 42 ? 2 : 0;
}
