#pragma once
// How deep a text of outside input nests, measured before a parser that
// recurses sees it. Linear in the text; no allocation. Thread: any.
#include <cstddef>
#include <limits>
#include <string_view>

namespace sonvale::nesting {

enum class XmlVerdict {
    ok,
    tooLarge,
    declaration, // a DOCTYPE, ENTITY or other "<!" declaration
    tooDeep,
    instruction,  // a processing instruction ("<?...?>") inside an element
    notUtf8,
    reference,    // an '&' that starts no well-formed character reference
    malformedTag, // a start tag the parser stops inside
    tooManyElements,
    tooManyAttributes, // in all, or on one element
};

// How many nodes the parser may build. Its time and memory, and those of the
// framework's trees, grow with each element and attribute (a few
// microseconds each), and with the square of the attributes on one element
// (each new name is looked for among the others).
struct XmlCounts {
    static constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
    // Start tags and CDATA sections: each becomes a node of the parser's
    // tree, and the text between them at most one more.
    std::size_t elements = kAny;
    std::size_t attributes = kAny; // in all
    std::size_t attributesPerElement = kAny;
};

// What the framework's XML parser cannot be given: it recurses once per
// nested element, expands DTD entities without a cycle check, loops for ever
// on a processing instruction followed by text inside an element, steps over
// the continuation bytes a UTF-8 lead byte announces without looking for the
// end of the text, reads an overlong form ("\xC0\xBC") as the markup
// character it spells, reads a malformed reference ("&#1", "&x") past quotes and
// tags, and takes the rest of a start tag it cannot read for content.
// Refuses any declaration, element nesting deeper than `maxDepth`, a
// processing instruction after the root element opens, text that is not
// well-formed UTF-8 (an overlong form, a surrogate, a code point above
// U+10FFFF, a lead byte without its continuation bytes), a reference other
// than the five named ones and a code point by number, a start tag other
// than a name, name="value" pairs and ">" or "/>" with ASCII white space
// between, and a text over `maxBytes`. The scan follows the parser's rules
// for comments, processing instructions, CDATA, quoted attribute values and
// end tags, so it never sees less nesting than the parser would. With
// `counts`, also refuses more elements or attributes, in all or on one
// element, than they allow: the name="value" pairs it reads are the ones
// the parser reads.
[[nodiscard]] XmlVerdict checkXml(std::string_view xml, int maxDepth, std::size_t maxBytes, XmlCounts counts = {});

} // namespace sonvale::nesting
