// Untrusted bytes as a settings file (Sonvale.settings, Sonvale.xml,
// SonvaleUpdate.settings), through the reader the plug-in uses: it must end
// within the run's -timeout (the framework's parser took seconds over a
// file of character references), what it admits must read, on texts small
// enough for the framework's parser, as that parser reads it, a value's XML
// that a save would store as an element must keep the saved file within the
// read's bounds, and a file written from what was read must read the same.
// An input starting "AMP!" stands for a text of up to 256 KiB
// (tests/fuzz/Amplify.h): a read growing with the square of its references
// outlasts the limit many times over there; on such a text only the read and
// one write and read back run, within the limit when instrumented.
#include "plugin/prefs/SettingsXml.h"
#include "platform/XmlReader.h"
#include "tests/fuzz/Amplify.h"
#include "tests/fuzz/XmlTrees.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using namespace sonvale;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr std::size_t kAnySize = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kLargeCap = 256 * 1024;
// The framework's parser copies the value read so far for each reference:
// it is compared with only where that stays well inside the time limit.
constexpr std::size_t kCompareBelow = 16 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto large = amplified(data, size, kLargeCap);
    const std::string text = large ? *large : std::string(reinterpret_cast<const char*>(data), size);
    const juce::String asString = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));

    std::string problem;
    const auto values = settingsfile::parseValues(text, problem);
    check((values == nullptr) == !problem.empty());
    if (large) {
        // The time a save then takes: one write and its read back.
        if (values != nullptr) {
            std::string why;
            const auto back = settingsfile::parseValues(settingsfile::fileText(*values), why);
            check(back != nullptr && *back == *values);
        }
        return 0;
    }
    const bool shapeOk = *settingsfile::shapeProblem(text) == '\0';
    check(shapeOk || values == nullptr);

    if (shapeOk && text.size() < kCompareBelow)
        check(xmlReadsAsTheFrameworkDoes(text, { settingsfile::kMaxSettingsDepth, kAnySize, {} }).empty());

    // The second parse at a save: every value read, and the input itself as
    // a value a module sets.
    auto asValue = [](const juce::String& value) {
        // As a save writes it into the file.
        const std::string saved = settingsfile::fileText({ { "k", value } });
        check(xml::check(saved, { settingsfile::kMaxSettingsDepth, kAnySize, {} }) == xml::Verdict::ok);
        return saved;
    };
    if (values != nullptr) {
        for (const auto& [key, value] : *values) {
            check(key.isNotEmpty());
            asValue(value);
        }
        // What was read is what the file written from it reads as, no larger
        // than its own values need.
        const std::string saved = settingsfile::fileText(*values);
        std::string why;
        const auto back = settingsfile::parseValues(saved, why);
        check(back != nullptr && *back == *values);
        std::size_t parts = settingsfile::fileFrameBytes();
        for (const auto& [key, value] : *values)
            parts += settingsfile::fileEntryBytes(key, value);
        check(values->empty() || parts == saved.size());
    }
    asValue(asString);
    return 0;
}
