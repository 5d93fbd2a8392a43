// The check that runs before the framework's XML parser (settings files and
// saved states), against that parser's read of the same text, at 1 and
// 4 MiB of flat elements, references, comments, attributes and text runs.
// The check is linear, so its ratio to the parse stays small and about the
// same at both sizes; its search for '&' to the end of the text in every
// run once made 1 MiB of "<b/>" take seconds.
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
    { "elements with a reference", "<b>&amp;</b>" },
    { "comments", "<!-- a comment --><b/>" },
    { "attributes", "<b name=\"sonvale.ui.scale\" val=\"125\"/>" },
    { "attributes with references", "<b val=\"&quot;a&amp;b&quot; &#233;\"/>" },
    { "text runs", "<b>some text in an element, and more</b>" },
    { "text runs with references", "<b>a &lt; b &amp;&amp; c &gt; d&#10;</b>" },
};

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
            std::vector<double> mine, theirs;
            sonvale::bench::interleave(7, check, parse, mine, theirs);
            const std::string name = "xml check vs parse, " + std::to_string(mib) + " MiB of " + input.name;
            sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "ms");
        }
    }
    sonvale::bench::printLoad("at the end");
    return sink == 42 ? 2 : 0;
}
