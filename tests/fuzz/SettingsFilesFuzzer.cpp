// Untrusted bytes as a settings file (Sonvale.settings, Sonvale.xml,
// SonvaleUpdate.settings), through the reader the plug-in uses, with the
// framework's XML parser behind its nesting check. Whatever the check lets
// through must parse to a tree no deeper than the check allows (the parser
// recurses per level), a value's XML that a save would store as an element
// must keep the saved file within the same bound, and a file written from
// what was read must read the same.
#include "plugin/prefs/SettingsXml.h"
#include "platform/XmlReader.h"
#include "tests/fuzz/XmlLevels.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const juce::String asString = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));

    std::string problem;
    const auto values = settingsfile::parseValues(text, problem);
    check((values == nullptr) == !problem.empty());
    const bool shapeOk = *settingsfile::shapeProblem(text) == '\0';
    check(shapeOk || values == nullptr);

    if (shapeOk) {
        // The check never sees less nesting than the parser builds.
        if (const auto doc = juce::parseXML(asString))
            check(xmlElementLevels(*doc) <= settingsfile::kMaxSettingsDepth + 1);
    }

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
