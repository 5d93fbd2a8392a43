// Reads of one preference (the UI scale) while the shared settings file is
// close to its 1 MiB cap (20000 keys a user or a tool left there), against the
// same reads of a small file. Reads are served from the parse of the file as
// last read, so the ratio stays near 1; parsing at every read made it
// hundreds. Also one read after each change of the large file, the cost a
// change has to pay; and the first read of a file at the cap whose one value
// of 250,000 TABs is written as "&#9;" (as the writer spells it), against
// the first read of a small clean file: the framework's parser took seconds
// over it, copying the value read so far for each reference. And the first
// reads of files at the cap made of empty elements or of text between
// elements, against that of the file of 20,000 values.
#include "bench/BenchReport.h"
#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/SettingsXml.h"
#include "plugin/prefs/UiScale.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string document(int keys, int scale)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    for (int i = 0; i < keys; ++i)
        text += "  <VALUE name=\"tool.key." + std::to_string(i) + "\" val=\"v\"/>\n";
    text += "  <VALUE name=\"sonvale.ui.scale\" val=\"" + std::to_string(scale) + "\"/>\n</PROPERTIES>\n";
    return text;
}

} // namespace

int main()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sonvale-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return 1;
    const std::filesystem::path home = pattern;
    const auto folder = home / "xdg" / "Sonvale";
    std::filesystem::create_directories(folder);
    setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
    const auto large = folder / "Sonvale.settings";
    const auto small = home / "small.settings";
    const std::string largeText = document(20000, 125);
    if (largeText.size() > sonvale::settingsfile::kMaxSettingsBytes)
        return 1;
    juce::File(juce::String(large.string())).replaceWithText(largeText);
    juce::File(juce::String(small.string())).replaceWithText(document(4, 125));
    // Old enough that a read need not compare its bytes again.
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    std::filesystem::last_write_time(large, past);
    std::filesystem::last_write_time(small, past);

    constexpr int kReads = 200;
    int sink = 0;
    const auto reads = [&](const juce::File& file) {
        sonvale::uiscale::setTestFile(file);
        const double start = sonvale::bench::threadCpuSeconds();
        for (int i = 0; i < kReads; ++i)
            sink += sonvale::uiscale::load();
        return (sonvale::bench::threadCpuSeconds() - start) / kReads * 1e6;
    };
    std::vector<double> mine, theirs;
    sonvale::bench::interleave(9, [&] { return reads(juce::File(juce::String(large.string()))); },
                               [&] { return reads(juce::File(juce::String(small.string()))); }, mine, theirs);
    sonvale::bench::pairedFigure("settings read, 1 MiB file vs small", mine, theirs, "us/read");

    // A change: the next read parses the large file once.
    std::vector<double> changed, unchanged;
    for (int rep = 0; rep < 5; ++rep) {
        juce::File(juce::String(large.string())).replaceWithText(document(20000, rep % 2 ? 150 : 100));
        sonvale::uiscale::setTestFile(juce::File(juce::String(large.string())));
        double start = sonvale::bench::threadCpuSeconds();
        sink += sonvale::uiscale::load();
        changed.push_back((sonvale::bench::threadCpuSeconds() - start) * 1e6);
        sonvale::uiscale::setTestFile(juce::File(juce::String(small.string())));
        start = sonvale::bench::threadCpuSeconds();
        sink += sonvale::uiscale::load();
        unchanged.push_back((sonvale::bench::threadCpuSeconds() - start) * 1e6);
    }
    sonvale::bench::pairedFigure("first read after a change of the 1 MiB file", changed, unchanged, "us/read");

    // The read that opening the window pays: the file's first, in ms of CPU.
    const auto firstRead = [&](const std::filesystem::path& path) {
        sonvale::uiscale::setTestFile(juce::File(juce::String(path.string())));
        const double start = sonvale::bench::threadCpuSeconds();
        sink += sonvale::uiscale::load();
        return (sonvale::bench::threadCpuSeconds() - start) * 1e3;
    };

    // The first read of a file at the cap, made of references, against that of a clean file.
    const auto tabs = folder / "tabs.settings";
    const std::string tabsText = sonvale::settingsfile::fileText(
        { { "big", juce::String::repeatedString("\t", 250000) }, { "sonvale.ui.scale", "125" } });
    if (tabsText.size() > sonvale::settingsfile::kMaxSettingsBytes)
        return 1;
    std::vector<double> referenced, clean;
    for (int rep = 0; rep < 7; ++rep) {
        // A new file each time: the read parses it again.
        juce::File(juce::String(tabs.string())).replaceWithText(tabsText + std::string(static_cast<std::size_t>(rep), ' '));
        juce::File(juce::String(small.string())).replaceWithText(document(4, 100 + rep));
        if (rep % 2 == 0) {
            referenced.push_back(firstRead(tabs));
            clean.push_back(firstRead(small));
        } else {
            clean.push_back(firstRead(small));
            referenced.push_back(firstRead(tabs));
        }
    }
    sonvale::bench::pairedFigure("first read of a 1 MiB file of 250,000 \"&#9;\" vs a small clean file", referenced, clean,
        "ms");

    // The first read of a file at the cap made of nodes the values do not
    // need (empty elements, text between elements), against that of the
    // clean file above: the read built a large node for each and took
    // hundreds of milliseconds, each time the window opened.
    const auto filled = [](const std::string& unit) {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                           "  <VALUE name=\"sonvale.ui.scale\" val=\"125\"/>\n";
        const std::string tail = "\n</PROPERTIES>\n";
        // Room for the spaces each repetition adds, and a CR before each line end.
        while (text.size() + unit.size() + tail.size() + 64 <= sonvale::settingsfile::kMaxSettingsBytes)
            text += unit;
        return text + tail;
    };
    struct Shape {
        const char* name;
        std::string text;
    };
    const Shape shapes[] = {
        { "empty elements", filled("<b/>") },
        { "text between elements", filled("<b/>x") },
    };
    const auto nodes = folder / "nodes.settings";
    for (const auto& shape : shapes) {
        std::vector<double> filledReads, cleanReads;
        for (int rep = 0; rep < 7; ++rep) {
            // New files each time: each read parses its file again.
            const std::string spaces(static_cast<std::size_t>(rep), ' ');
            juce::File(juce::String(nodes.string())).replaceWithText(shape.text + spaces);
            juce::File(juce::String(large.string())).replaceWithText(largeText + spaces);
            if (rep % 2 == 0) {
                filledReads.push_back(firstRead(nodes));
                cleanReads.push_back(firstRead(large));
            } else {
                cleanReads.push_back(firstRead(large));
                filledReads.push_back(firstRead(nodes));
            }
        }
        const std::string name = std::string("first read of a 1 MiB file of ") + shape.name + " vs one of 20,000 values";
        sonvale::bench::pairedFigure(name.c_str(), filledReads, cleanReads, "ms");
    }

    sonvale::uiscale::setTestFile({});
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return sink == 0 ? 1 : 0;
}
