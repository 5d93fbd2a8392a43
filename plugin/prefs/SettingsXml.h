#pragma once
// The XML of a settings file: JUCE's properties form
// <PROPERTIES><VALUE name="k" val="v"/>..., where a value that is itself XML
// is kept as its element's child.
//
// The file is outside input, and the framework's XML parser recurses once per
// nested element (a file of 30,000 nested elements overflows an 8 MiB stack,
// and hosts scan plug-ins on threads with far smaller ones) and expands DTD
// entities without a cycle check; it loops for ever on a processing
// instruction followed by text inside an element, reads past the end of a
// text that is not UTF-8, reads an overlong form as the markup it spells,
// reads a malformed reference past quotes and tags, and reads the rest of a
// start tag it cannot read as content. So every text is checked before it
// is parsed (platform/NestingCheck.h): nesting deeper than
// kMaxSettingsDepth, any declaration, such an instruction, bytes that are
// not well-formed UTF-8, a malformed reference or start tag
// make it no settings file. Needs only juce_core, so the fuzz build can take it.
// Thread: any.
#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <cstddef>
#include <string>
#include <string_view>

namespace sonvale::settingsfile {

using Values = std::map<juce::String, juce::String>;

// PROPERTIES and VALUE take two levels; the rest is room for a value's own
// XML, which none of ours has yet.
inline constexpr int kMaxSettingsDepth = 16;

// Why `text` must not reach the XML parser, for the log line; "" when it may.
[[nodiscard]] const char* shapeProblem(std::string_view text);

// The values a settings file's text holds; nullptr, with `problem` saying
// why, when the text is no settings file.
[[nodiscard]] std::shared_ptr<Values> parseValues(const std::string& text, std::string& problem);

// The element child that stores `value` when the value is XML that fits under
// its VALUE element and reads back as exactly `value`; nullptr when it is
// stored as text instead.
[[nodiscard]] std::unique_ptr<juce::XmlElement> valueElement(const juce::String& value);

// The text of a settings file holding `values`, laid out as the framework
// writes one (so earlier versions and the framework's own properties file
// read it), but with references only where XML needs them: the framework
// writes every character beyond ASCII and every '>' as one of up to ten
// bytes, so a file it reads could not be written back within the cap.
[[nodiscard]] std::string fileText(const Values& values);
// What one value adds to fileText: its size is the sum of its values' and
// fileFrameBytes().
[[nodiscard]] std::size_t fileEntryBytes(const juce::String& key, const juce::String& value);
[[nodiscard]] std::size_t fileFrameBytes();

} // namespace sonvale::settingsfile
