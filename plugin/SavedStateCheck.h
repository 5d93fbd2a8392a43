#pragma once
// A saved state as a project holds it: the framework's binary container
// (magic "VC2!", little-endian length, the XML text), read the way the
// framework's reader takes it, and its XML read by our own reader
// (platform/XmlReader.h), which refuses what the state format never holds:
// any declaration ("<!DOCTYPE", "<!ENTITY", ...), element nesting deeper
// than kMaxDepth, a processing instruction inside an element, bytes that are
// not well-formed UTF-8, a malformed reference ("&#1") or start tag, more
// elements or attributes than the bounds below, and a text over
// kMaxXmlBytes. Linear in the input. Thread: any.
#include "platform/XmlReader.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace sonvale::savedstate {

// The state needs two levels (the root and its PARAM child); the rest is
// room for trees a later version may add.
inline constexpr int kMaxDepth = 8;
// Far above any real state (a few hundred bytes); a long stream name still fits.
inline constexpr std::size_t kMaxXmlBytes = 4u << 20;
// The largest container a read takes: the magic, the length, the text and
// its zero byte. A host's stream is read no further than this and the
// framework's trailer.
inline constexpr std::size_t kMaxStateBytes = 8 + kMaxXmlBytes + 1;
// The state has two elements and twelve attributes, ten on its root: the
// rest is room for what a later version may add. A state at these bounds
// loads in tens of milliseconds (bench_state_load).
inline constexpr std::size_t kMaxElements = 4096;
inline constexpr std::size_t kMaxAttributes = 16384; // in all
inline constexpr std::size_t kMaxAttributesPerElement = 256;

enum class Verdict {
    ok,          // `xml` is the text to parse
    notAState,   // too short, another magic or a length of 0 or less: yields no state
    tooLarge,
    declaration, // a DOCTYPE, ENTITY or other "<!" declaration
    tooDeep,
    instruction, // a processing instruction inside an element
    notUtf8,
    reference,    // an '&' that starts no well-formed reference
    malformedTag, // a start tag the parser stops inside
    tooManyElements,
    tooManyAttributes, // in all, or on one element
};

struct Check {
    Verdict verdict = Verdict::notAState;
    std::string_view xml; // set when ok: points into the caller's block
};

// The verdict alone; allocates nothing.
[[nodiscard]] Check check(const void* data, std::size_t size);

struct Reading {
    Verdict verdict = Verdict::notAState;
    // Set when ok and the text holds a root element read whole.
    std::optional<xml::Element> root;
};

[[nodiscard]] Reading read(const void* data, std::size_t size);

// The XML rules alone, for a text already taken out of its container.
[[nodiscard]] Verdict checkXml(std::string_view xml);

// Why a state was refused, for the log line ("" for ok and notAState).
[[nodiscard]] const char* describe(Verdict verdict);

} // namespace sonvale::savedstate
