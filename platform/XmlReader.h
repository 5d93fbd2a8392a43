#pragma once
// The XML reader for outside and stored text (saved states, settings files,
// values that look like XML), in place of the framework's XmlDocument: that
// parser recurses once per nested element, expands DTD entities without a
// cycle check, loops for ever on a processing instruction followed by text
// inside an element, misreads text that is not UTF-8, and copies the whole
// value read so far for each character reference (an attribute of a million
// "&amp;" held a host for minutes).
//
// One linear scan both checks and builds. It refuses any declaration, nesting
// deeper than `maxDepth`, a processing instruction after the root element
// opens, text that is not well-formed UTF-8 (an overlong form, a surrogate, a
// code point above U+10FFFF, a cut sequence), a reference other than the five
// named ones and a code point by number, a start tag other than a name,
// name="value" pairs and ">" or "/>" with ASCII white space between, a text
// over `maxBytes`, and more elements or attributes than `counts` allow.
// What it admits it reads as the framework's parser reads it, so files and
// projects written before keep their meaning: names are ASCII and compared as
// written, references are decoded case-insensitively ("&AMP;"), a repeated
// attribute is kept as often as it is written, text keeps its line ends as
// LF and is dropped when it is only white space, CDATA is a text node of its
// own, an end tag closes the open element whatever it names (one without its
// '>' closes them all), and nothing after the root element is read. It
// builds nothing from text before the root other than white space, comments
// and processing instructions, from a root left open, or from a text with
// anything after a NUL (a text cut short: NULs may only end it, as the
// framework's container ends with one).
// Allocates only the tree. Thread: any.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::xml {

enum class Verdict {
    ok,
    tooLarge,
    declaration, // a DOCTYPE, ENTITY or other "<!" declaration
    tooDeep,
    instruction,  // a processing instruction ("<?...?>") inside an element
    notUtf8,
    reference,    // an '&' that starts no well-formed character reference
    malformedTag, // a start tag other than a name and name="value" pairs
    tooManyElements,
    tooManyAttributes, // in all, or on one element
};

// How many nodes a text may hold. Start tags and CDATA sections count as
// elements (each becomes a node, and the text between them at most one more).
struct Counts {
    static constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
    std::size_t elements = kAny;
    std::size_t attributes = kAny; // in all
    std::size_t attributesPerElement = kAny;
};

struct Limits {
    int maxDepth = 16;
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
    Counts counts;
};

struct Attribute {
    std::string name;
    std::string value; // UTF-8, references decoded
};

struct Element {
    std::string name; // empty for a text node
    std::string text; // a text node's text
    std::vector<Attribute> attributes; // in the order written, repeats kept
    std::vector<Element> children;
    // Where it stands in the text read: its start tag's '<', just past that
    // tag, its end tag's '<', just past the end tag. For an element that
    // closes itself the last three are equal; for one closed by a cut end
    // tag the last two are where that tag starts.
    std::size_t begin = 0, contentBegin = 0, contentEnd = 0, end = 0;

    [[nodiscard]] bool isText() const { return name.empty(); }
    // The first attribute of that name, as the framework's getters read it.
    [[nodiscard]] const std::string* attribute(std::string_view attributeName) const;
};

struct Document {
    Verdict verdict = Verdict::ok;
    // Set when ok and the text holds a root element read whole.
    std::optional<Element> root;
};

// The check alone: what read() would say, without building anything.
[[nodiscard]] Verdict check(std::string_view text, const Limits& limits);

[[nodiscard]] Document read(std::string_view text, const Limits& limits);

// ASCII letters compared without case, as the framework compares tag names.
[[nodiscard]] bool namesEqualIgnoringCase(std::string_view a, std::string_view b);

} // namespace sonvale::xml
