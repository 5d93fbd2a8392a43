#pragma once
// How deep a text of outside input nests, measured before a parser that
// recurses sees it. Linear in the text; no allocation. Thread: any.
#include <cstddef>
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
// end tags, so it never sees less nesting than the parser would.
[[nodiscard]] XmlVerdict checkXml(std::string_view xml, int maxDepth, std::size_t maxBytes);

} // namespace sonvale::nesting
