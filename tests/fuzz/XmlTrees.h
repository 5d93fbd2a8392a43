#pragma once
// Our XML reader's tree against the framework's parser's, for the tests and
// fuzz targets that hold one to the other.
#include "platform/XmlReader.h"

#include <juce_core/juce_core.h>

#include <string>

// Where our tree differs from the framework's, "" when it does not: names,
// attributes in order (repeats kept), text nodes and their bytes.
inline std::string xmlTreeDifference(const sonvale::xml::Element& ours, const juce::XmlElement& theirs,
    const std::string& at = "/")
{
    const std::string name(ours.name);
    if (ours.isText() != theirs.isTextElement())
        return at + ": text node on one side only";
    if (ours.isText())
        return ours.text == theirs.getText().toStdString()
            ? ""
            : at + ": text \"" + std::string(ours.text) + "\" vs \"" + theirs.getText().toStdString() + "\"";
    if (name != theirs.getTagName().toStdString())
        return at + ": tag " + name + " vs " + theirs.getTagName().toStdString();
    if (static_cast<int>(ours.attributes.size()) != theirs.getNumAttributes())
        return at + name + ": " + std::to_string(ours.attributes.size()) + " attributes vs "
            + std::to_string(theirs.getNumAttributes());
    for (int i = 0; i < theirs.getNumAttributes(); ++i) {
        const auto& a = ours.attributes[static_cast<std::size_t>(i)];
        const auto theirName = theirs.getAttributeName(i).toStdString(), value = theirs.getAttributeValue(i).toStdString();
        if (a.name != theirName || a.value != value)
            return at + name + ": attribute " + std::string(a.name) + "=\"" + std::string(a.value) + "\" vs " + theirName
                + "=\"" + value + "\"";
    }
    if (static_cast<int>(ours.children.size()) != theirs.getNumChildElements())
        return at + name + ": " + std::to_string(ours.children.size()) + " children vs "
            + std::to_string(theirs.getNumChildElements());
    int i = 0;
    auto mine = ours.children.begin();
    for (const auto* child : theirs.getChildIterator()) {
        if (auto d = xmlTreeDifference(*mine++, *child, at + name + "/" + std::to_string(i++) + "/"); !d.empty())
            return d;
    }
    return "";
}

// Both read `text`, which `limits` admit: the same root, or none on both
// sides. "" when they agree. A text with anything after a NUL is one our
// reader never builds, unlike the framework's parser: only ours is read.
inline std::string xmlReadsAsTheFrameworkDoes(std::string_view text, const sonvale::xml::Limits& limits)
{
    const auto ours = sonvale::xml::read(text, limits);
    if (ours.verdict != sonvale::xml::Verdict::ok)
        return "not admitted";
    if (const auto nul = text.find('\0');
        nul != std::string_view::npos && text.find_first_not_of('\0', nul) != std::string_view::npos)
        return ours.root ? "a root built from a text cut by a NUL" : "";
    const auto theirs = juce::parseXML(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
    if (ours.root.has_value() != (theirs != nullptr))
        return ours.root ? "only ours has a root" : "only the framework has a root";
    return ours.root ? xmlTreeDifference(*ours.root, *theirs) : "";
}
