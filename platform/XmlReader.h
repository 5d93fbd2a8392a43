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
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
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
    std::string_view name;
    std::string_view value; // UTF-8, references decoded
};

namespace detail {
struct Tree;
} // namespace detail

class Element;

// An element's children in order, as a range of elements (bidirectional).
class Children {
public:
    class iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Element;
        using difference_type = std::ptrdiff_t;
        using reference = Element;
        using pointer = void;

        iterator() = default;
        Element operator*() const;
        iterator& operator++();
        iterator operator++(int) { auto was = *this; ++*this; return was; }
        iterator& operator--();
        iterator operator--(int) { auto was = *this; --*this; return was; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }

    private:
        friend class Children;
        iterator(const detail::Tree* tree, std::uint32_t index, std::uint32_t first)
            : tree_(tree), index_(index), first_(first) { }
        const detail::Tree* tree_ = nullptr;
        std::uint32_t index_ = 0, first_ = 0; // the end: kNone
    };
    using reverse_iterator = std::reverse_iterator<iterator>;
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    [[nodiscard]] std::size_t size() const; // counts them
    [[nodiscard]] bool empty() const { return first_ == kNone; }
    [[nodiscard]] iterator begin() const { return { tree_, first_, first_ }; }
    [[nodiscard]] iterator end() const { return { tree_, kNone, first_ }; } // a step back from it walks them
    [[nodiscard]] reverse_iterator rbegin() const;
    [[nodiscard]] reverse_iterator rend() const;
    // Only when not empty.
    [[nodiscard]] Element front() const;
    [[nodiscard]] Element back() const; // walks them

private:
    friend class Element;
    const detail::Tree* tree_ = nullptr;
    std::uint32_t first_ = kNone;
};

// One node of a tree read: an element, or a text node. A view of the tree,
// which its root (the one read() gives) keeps: a child is valid for as long
// as that root, or a copy of it, lives. The tree takes 32 bytes a node, in
// blocks, and one copy of the text read with what was decoded from it.
class Element {
public:
    std::string_view name; // empty for a text node
    std::string_view text; // a text node's text
    std::span<const Attribute> attributes; // in the order written, repeats kept
    Children children;
    // Where it stands in the text read: its start tag's '<', just past that
    // tag, its end tag's '<', just past the end tag. For an element that
    // closes itself the last three are equal; for one closed by a cut end
    // tag (`cut`) the last two are where that tag starts.
    std::size_t begin = 0, contentBegin = 0, contentEnd = 0, end = 0;
    bool cut = false; // closed by an end tag without its '>', at the end of the text

    [[nodiscard]] bool isText() const { return isText_; }
    // True for "<a/>", false for "<a></a>" and for "<a></a" (`cut`).
    [[nodiscard]] bool closesItself() const { return !isText_ && !cut && contentBegin == end; }
    // The first attribute of that name, as the framework's getters read it.
    [[nodiscard]] const std::string_view* attribute(std::string_view attributeName) const;

private:
    friend struct detail::Tree;
    Element(const detail::Tree& tree, std::size_t index, std::shared_ptr<const detail::Tree> owner);

    bool isText_ = false;
    std::shared_ptr<const detail::Tree> owner_; // on a root: what keeps the tree
};

inline Children::reverse_iterator Children::rbegin() const
{
    return reverse_iterator(end());
}

inline Children::reverse_iterator Children::rend() const
{
    return reverse_iterator(begin());
}

struct Document {
    Verdict verdict = Verdict::ok;
    // Set when ok and the text holds a root element read whole.
    std::optional<Element> root;
};

// The check alone: what read() would say, without building anything.
[[nodiscard]] Verdict check(std::string_view text, const Limits& limits);

// The check, and the tree of what it admits. Builds nothing from a text
// over 2 GiB (tooLarge): the tree's offsets are 32-bit.
[[nodiscard]] Document read(std::string_view text, const Limits& limits);

// ASCII letters compared without case, as the framework compares tag names.
[[nodiscard]] bool namesEqualIgnoringCase(std::string_view a, std::string_view b);

} // namespace sonvale::xml
