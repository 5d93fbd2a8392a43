#pragma once
// The XML of a settings file: JUCE's properties form
// <PROPERTIES><VALUE name="k" val="v"/>..., where a value that is itself XML
// is kept as its element's child.
//
// The file is outside input: it is read by our own reader
// (platform/XmlReader.h), in time linear in its size, never by the
// framework's parser. Nesting deeper than kMaxSettingsDepth, any
// declaration, a processing instruction inside an element, bytes that are
// not well-formed UTF-8, a malformed reference or start tag make it no
// settings file. Needs only juce_core, so the fuzz build can take it.
// Thread: any.
#include "platform/XmlReader.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::settingsfile {

using Values = std::map<juce::String, juce::String>;

// PROPERTIES and VALUE take two levels; the rest is room for a value's own
// XML, which none of ours has yet.
inline constexpr int kMaxSettingsDepth = 16;

// Why `text` must not reach the XML parser, for the log line; "" when it may.
[[nodiscard]] const char* shapeProblem(std::string_view text);

// Where a file's values stand in its text, as byte offsets.
struct Layout {
    struct Entry {
        juce::String name;
        std::size_t begin = 0, end = 0; // its VALUE element, start tag to end tag
    };
    // Every VALUE element with a name, in the order written (a name may repeat:
    // the last one is the value read).
    std::vector<Entry> entries;
    // PROPERTIES, as xml::Element places an element: its start tag's '<',
    // just past that tag, its end tag's '<', just past the end tag (the last
    // three equal when it closes itself).
    std::size_t rootBegin = 0, rootContentBegin = 0, rootContentEnd = 0, rootEnd = 0;
    // "<PROPERTIES .../>"; not "<PROPERTIES></PROPERTIES", whose positions
    // are the same.
    bool rootClosesItself = false;
    // Where a new value goes, when PROPERTIES does not close itself: the end
    // of its content; or, when an end tag cut short at the end of the text
    // closes PROPERTIES with its last child, the start of that child.
    std::size_t insertAt = 0;
};

// The values a settings file's text holds; nullptr, with `problem` saying
// why, when the text is no settings file. With `layout`, also where each
// stands.
[[nodiscard]] std::shared_ptr<Values> parseValues(const std::string& text, std::string& problem,
    Layout* layout = nullptr);

// The element child that stores `value` when the value is XML that fits under
// its VALUE element and reads back as exactly `value`; nothing when it is
// stored as text instead.
[[nodiscard]] std::optional<xml::Element> valueElement(const juce::String& value);

// The text of a settings file holding `values`, laid out as the framework
// writes one (so earlier versions and the framework's own properties file
// read it), but with references only where XML needs them: the framework
// writes every character beyond ASCII and every '>' as one of up to ten
// bytes, so a file it reads could not be written back within the cap.
[[nodiscard]] std::string fileText(const Values& values);
// One value as fileText writes it under PROPERTIES, its line end and
// indent first; what it adds to fileText, whose size is the sum of its
// values' and fileFrameBytes().
[[nodiscard]] std::string fileEntry(const juce::String& key, const juce::String& value);
[[nodiscard]] std::size_t fileEntryBytes(const juce::String& key, const juce::String& value);
[[nodiscard]] std::size_t fileFrameBytes();

} // namespace sonvale::settingsfile
