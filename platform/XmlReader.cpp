#include "platform/XmlReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace sonvale::xml {
namespace {

constexpr auto npos = std::string_view::npos;

constexpr std::size_t kMostBytesRead = std::numeric_limits<std::int32_t>::max();

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix)
{
    return s.compare(at, prefix.size(), prefix) == 0;
}

bool isSpace(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == ':' || c == '.';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` starts with `lowerPrefix`, ASCII letters compared without case.
bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix)
{
    if (text.size() < lowerPrefix.size())
        return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
        if (lower(text[i]) != lowerPrefix[i])
            return false;
    return true;
}

struct Reference {
    std::size_t length = 0; // up to and with its ';'; 0 when malformed
    char32_t code = 0;
};

// The reference after an '&', read up to its ';' and no further: one of the
// five names (in any case, as the framework reads them) or a code point by
// number, at most U+10FFFF. The framework reads a malformed one past a
// closing quote, a '<' or the next ';' anywhere, and then sees other
// elements than this scan.
Reference readReference(std::string_view r)
{
    if (r.empty())
        return {};
    // One name to try for each first letter; as written by every writer first.
    const auto named = [&r](std::string_view name, char32_t code) {
        return r.substr(0, name.size()) == name || startsWithIgnoringCase(r, name) ? Reference { name.size(), code }
                                                                                  : Reference {};
    };
    switch (r[0]) {
    case 'a':
    case 'A': return r.size() > 1 && lower(r[1]) == 'm' ? named("amp;", '&') : named("apos;", '\'');
    case 'q':
    case 'Q': return named("quot;", '"');
    case 'l':
    case 'L': return named("lt;", '<');
    case 'g':
    case 'G': return named("gt;", '>');
    case '#': break;
    default: return {};
    }
    const bool hex = r.size() > 1 && (r[1] == 'x' || r[1] == 'X');
    std::size_t p = hex ? 2 : 1;
    std::size_t digits = 0;
    char32_t code = 0;
    for (; p < r.size() && r[p] != ';'; ++p) {
        const char c = r[p];
        int d = c >= '0' && c <= '9' ? c - '0' : -1;
        if (hex && d < 0)
            d = c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0 || ++digits > 7)
            return {};
        code = code * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    if (p >= r.size() || digits == 0 || code > 0x10FFFF)
        return {};
    return { p + 1, code };
}

// Every '&' in s[from, to) starts a well-formed reference that ends there too.
// Looks no further than `to`: a search on to the end of the text for each
// run made the whole scan grow with the square of a text without '&'.
bool referencesWellFormed(std::string_view s, std::size_t from, std::size_t to)
{
    const std::string_view run = s.substr(0, std::min(to, s.size()));
    for (auto at = run.find('&', from); at != npos; at = run.find('&', at + 1))
        if (readReference(run.substr(at + 1)).length == 0)
            return false;
    return true;
}

// Writes `code` in UTF-8 at `out` as the framework's strings hold it: a
// code point given by number is written as it is (a surrogate too), and 0
// adds nothing. Returns the end written.
char* writeCodePoint(char* out, char32_t code)
{
    if (code == 0) {
        return out;
    } else if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// Writes the checked `raw` with its references decoded at `out`, and returns
// the end written: never more than raw.size() bytes, as no reference is
// longer decoded than spelled. `content` is set when it wrote something
// other than white space. In text (not in an attribute) a CR becomes a LF,
// and the CR of a CR LF is dropped. `next` is the byte after `raw` in the
// text, for that look-ahead.
char* writeDecoded(char* out, std::string_view raw, bool inText, char next, bool& content)
{
    static constexpr std::string_view kSpace = " \t\n\v\f\r";
    // Plain runs are copied whole: up to the next '&', or in text the next CR.
    const std::string_view stops = inText ? std::string_view("&\r") : std::string_view("&");
    for (std::size_t i = 0; i < raw.size();) {
        const auto stop = std::min(raw.find_first_of(stops, i), raw.size());
        const auto plain = raw.substr(i, stop - i);
        out = std::copy(plain.begin(), plain.end(), out);
        content = content || plain.find_first_not_of(kSpace) != std::string_view::npos;
        if (stop == raw.size())
            break;
        if (raw[stop] == '\r') {
            if ((stop + 1 < raw.size() ? raw[stop + 1] : next) != '\n')
                *out++ = '\n';
            i = stop + 1;
            continue;
        }
        const auto reference = readReference(raw.substr(stop + 1));
        if (reference.length == 0) { // never past the check; kept as written
            *out++ = '&';
            content = true;
            i = stop + 1;
            continue;
        }
        out = writeCodePoint(out, reference.code);
        content = content || (reference.code != 0 && !(reference.code < 0x80 && isSpace(static_cast<char>(reference.code))));
        i = stop + 1 + reference.length;
    }
    return out;
}

// Well-formed UTF-8 (RFC 3629): no overlong form, no surrogate, nothing
// above U+10FFFF, no stray continuation byte, no sequence cut short. The
// framework's decoder reads an overlong C0 BC as '<' and a stray BC as '<'
// too; only on well-formed text do both read the same characters.
bool wellFormedUtf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    auto continuation = [&](std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return at < n && p[at] >= lo && p[at] <= hi;
    };
    for (std::size_t i = 0; i < n;) {
        // Eight bytes of ASCII at a time.
        while (i + 8 <= n) {
            std::uint64_t eight;
            std::memcpy(&eight, p + i, 8);
            if ((eight & 0x8080808080808080ull) != 0)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            if (!continuation(i + 1))
                return false;
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // E0: no overlong form below U+0800; ED: no surrogate.
            const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
            if (!continuation(i + 1, lo, hi) || !continuation(i + 2))
                return false;
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // F0: no overlong form below U+10000; F4: nothing above U+10FFFF.
            const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
            if (!continuation(i + 1, lo, hi) || !continuation(i + 2) || !continuation(i + 3))
                return false;
            i += 4;
        } else {
            return false; // a stray continuation byte, C0, C1 or F5 to FF
        }
    }
    return true;
}

struct RawAttribute {
    std::string_view name, value; // the value as written, between its quotes
};

// The start tag at `at` ("<"): a name, then name="value" or name='value'
// pairs, then ">" or "/>", with ASCII white space between. Returns the index
// just past it (`selfClosing` set for "/>"), or npos for anything else: the
// framework stops inside a tag it cannot read and takes the rest of it for
// content. Calls `onAttribute` for each pair.
template <typename OnAttribute>
std::size_t readStartTag(std::string_view s, std::size_t at, std::string_view& name, bool& selfClosing,
    OnAttribute&& onAttribute)
{
    std::size_t i = at + 1;
    auto skipSpace = [&] {
        while (i < s.size() && isSpace(s[i]))
            ++i;
    };
    auto readName = [&] {
        const std::size_t from = i;
        while (i < s.size() && isNameChar(s[i]))
            ++i;
        return s.substr(from, i - from);
    };
    skipSpace(); // the framework allows a gap after '<'
    name = readName();
    if (name.empty())
        return npos;
    for (;;) {
        skipSpace();
        if (i >= s.size())
            return npos;
        if (s[i] == '>' || (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '>')) {
            selfClosing = s[i] == '/';
            return i + (selfClosing ? 2 : 1);
        }
        const auto attributeName = readName();
        if (attributeName.empty())
            return npos;
        skipSpace();
        if (i >= s.size() || s[i] != '=')
            return npos;
        ++i;
        skipSpace();
        if (i >= s.size() || (s[i] != '"' && s[i] != '\''))
            return npos;
        const auto close = s.find(s[i], i + 1);
        if (close == npos)
            return npos;
        onAttribute(RawAttribute { attributeName, s.substr(i + 1, close - i - 1) });
        i = close + 1;
    }
}

} // namespace

namespace detail {

constexpr std::uint32_t kNone = Children::kNone;

// One node in 32 bytes. An element's view reads its name and where its end
// tag ends again from the text; its attributes run to the next node's
// first, and its children are counted, and walked back from the end, when
// asked. Every byte a node takes is one to fault in: a settings file at the
// cap holds up to half a million nodes.
struct Node {
    enum class Kind : std::uint8_t { text, open, closesItself, endTag, cut };
    std::uint32_t at = 0;   // an element's '<'; a text node's text in Tree::bytes
    std::uint32_t size = 0; // where an element's end tag starts; a text node's size
    std::uint32_t contentBegin = 0; // just past an element's start tag
    std::uint32_t firstAttribute = 0;
    std::uint32_t firstChild = kNone;
    std::uint32_t next = kNone, previous = kNone; // its siblings
    Kind kind = Kind::open;
};
static_assert(sizeof(Node) == 32);

// Nodes in blocks that never move: a tree that grew by copying into ever
// larger arrays took ten times as long as the framework's parser over a
// file of empty elements, and one block per few nodes spent its time in
// the allocator.
class Nodes {
public:
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    Node& operator[](std::size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
    const Node& operator[](std::size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
    Node& back() { return (*this)[size_ - 1]; }
    Node& emplace_back()
    {
        if (size_ % kPerBlock == 0)
            blocks_.push_back(std::make_unique<Node[]>(kPerBlock));
        return (*this)[size_++];
    }

private:
    static constexpr std::size_t kPerBlock = 1024; // below the allocator's threshold for a mapping of its own
    std::vector<std::unique_ptr<Node[]>> blocks_;
    std::size_t size_ = 0;
};

struct Tree {
    // The text read (its first textSize bytes, but for the runs and values
    // decoded from it, never read there), then room for what is decoded (no
    // longer than the text): every name, text and value points into it.
    std::unique_ptr<char[]> bytes;
    std::size_t textSize = 0;
    Nodes nodes; // in the order read, the root first
    std::vector<Attribute> attributes;

    static Element element(const Tree& tree, std::size_t index, std::shared_ptr<const Tree> owner)
    {
        return Element(tree, index, std::move(owner));
    }
};

} // namespace detail

namespace {

// Builds the tree as the framework's parser reads the scanned markup.
class Builder {
public:
    explicit Builder(std::string_view text) : text_(text), tree_(std::make_shared<detail::Tree>())
    {
        tree_->bytes.reset(new char[2 * text.size() + 1]);
        tree_->textSize = text.size();
        written_ = pendingAt_ = text.size();
    }

    // Text between markup (comments aside), its references checked.
    void text(std::size_t from, std::size_t to)
    {
        const auto raw = text_.substr(from, to - from);
        if (phase_ == Phase::beforeRoot) {
            // Before the root only white space, comments and instructions.
            if (!std::all_of(raw.begin(), raw.end(), isSpace))
                phase_ = Phase::failed;
        } else if (phase_ == Phase::inRoot && !raw.empty()) {
            // A run read as written stays where it stands in the copy of
            // the text; one to decode, or joined to another across a
            // comment, is decoded after it.
            if (!pendingRun_ && written_ == pendingAt_ && raw.find_first_of("&\r") == npos) {
                pendingRun_ = raw;
                pendingContent_ = raw.find_first_not_of(" \t\n\v\f\r") != npos;
                return;
            }
            if (pendingRun_) {
                decodeText(*pendingRun_);
                pendingRun_.reset();
            }
            decodeText(raw);
        }
    }
    // A comment, a CDATA section or an instruction, cut by the end of the text.
    void unterminated()
    {
        if (phase_ == Phase::inRoot)
            phase_ = Phase::failed;
        else if (phase_ == Phase::beforeRoot)
            phase_ = Phase::done; // no root
    }
    void cdata(std::size_t from, std::size_t to)
    {
        if (phase_ == Phase::beforeRoot) {
            phase_ = Phase::failed; // read as a tag without a name
        } else if (phase_ == Phase::inRoot) {
            flushText();
            auto& node = add();
            node.kind = detail::Node::Kind::text;
            node.at = static_cast<std::uint32_t>(from);
            node.size = static_cast<std::uint32_t>(to - from);
        }
    }
    // An end tag at `at`, ending at `end`; npos when it has no '>'.
    void endTag(std::size_t at, std::size_t end)
    {
        if (phase_ == Phase::beforeRoot) {
            phase_ = Phase::failed;
            return;
        }
        if (phase_ != Phase::inRoot)
            return;
        flushText();
        // Without its '>' it ends every open element where it starts.
        do {
            auto& node = tree_->nodes[open_.back().index];
            node.size = static_cast<std::uint32_t>(at);
            node.kind = end == npos ? detail::Node::Kind::cut : detail::Node::Kind::endTag;
            open_.pop_back();
        } while (end == npos && !open_.empty());
        if (open_.empty())
            phase_ = Phase::done;
    }
    // A start tag at `at`: true when it becomes a node. Its attributes
    // follow, then opened().
    bool startTag(std::size_t at)
    {
        if (phase_ == Phase::beforeRoot)
            phase_ = Phase::inRoot;
        else if (phase_ != Phase::inRoot)
            return false;
        flushText();
        add().at = static_cast<std::uint32_t>(at);
        return true;
    }
    void attribute(const RawAttribute& a)
    {
        tree_->attributes.push_back({ copied(a.name), decoded(a.value) });
    }
    void opened(std::size_t tagEnd, bool selfClosing)
    {
        auto& node = tree_->nodes.back();
        node.contentBegin = static_cast<std::uint32_t>(tagEnd);
        if (!selfClosing) {
            open_.push_back({ static_cast<std::uint32_t>(tree_->nodes.size() - 1), detail::kNone });
            return;
        }
        node.kind = detail::Node::Kind::closesItself;
        node.size = static_cast<std::uint32_t>(tagEnd);
        if (open_.empty())
            phase_ = Phase::done; // the root
    }

    // The root, when the text held one read whole.
    std::optional<Element> finish()
    {
        if (phase_ != Phase::done || tree_->nodes.empty())
            return std::nullopt;
        copyUpTo(text_.size());
        return detail::Tree::element(*tree_, 0, tree_);
    }

private:
    enum class Phase { beforeRoot, inRoot, done, failed };

    // A new node, the last child of the innermost open element.
    detail::Node& add()
    {
        auto& nodes = tree_->nodes;
        const auto index = static_cast<std::uint32_t>(nodes.size());
        auto& node = nodes.emplace_back();
        node.firstAttribute = static_cast<std::uint32_t>(tree_->attributes.size());
        if (!open_.empty()) {
            auto& parent = open_.back();
            if (parent.lastChild == detail::kNone)
                nodes[parent.index].firstChild = index;
            else
                nodes[parent.lastChild].next = index;
            node.previous = parent.lastChild;
            parent.lastChild = index;
        }
        return node;
    }

    void flushText()
    {
        if (pendingContent_) {
            auto& node = add();
            node.kind = detail::Node::Kind::text;
            const auto run = pendingRun_ ? copied(*pendingRun_)
                                         : std::string_view(tree_->bytes.get() + pendingAt_, written_ - pendingAt_);
            node.at = static_cast<std::uint32_t>(run.data() - tree_->bytes.get());
            node.size = static_cast<std::uint32_t>(run.size());
        } else {
            written_ = pendingAt_; // white space alone is no text
        }
        pendingAt_ = written_;
        pendingRun_.reset();
        pendingContent_ = false;
    }

    // A run of text, its references checked, decoded after what was before.
    void decodeText(std::string_view raw)
    {
        const auto to = static_cast<std::size_t>(raw.data() - text_.data()) + raw.size();
        char* at = tree_->bytes.get() + written_;
        written_ += static_cast<std::size_t>(
            writeDecoded(at, raw, true, to < text_.size() ? text_[to] : '\0', pendingContent_) - at);
        skipCopying(raw);
    }

    // The text is copied into the tree up to `to`, but for what was decoded:
    // a state of one 4 MiB value of references took a copy of it besides.
    void copyUpTo(std::size_t to)
    {
        std::memcpy(tree_->bytes.get() + copied_, text_.data() + copied_, to - copied_);
        copied_ = to;
    }
    void skipCopying(std::string_view decodedRaw)
    {
        copyUpTo(static_cast<std::size_t>(decodedRaw.data() - text_.data()));
        copied_ += decodedRaw.size();
    }

    // Bytes of the text as written, in the tree's copy of it.
    std::string_view copied(std::string_view raw) const
    {
        return { tree_->bytes.get() + (raw.data() - text_.data()), raw.size() };
    }
    // A checked attribute value, its references decoded.
    std::string_view decoded(std::string_view raw)
    {
        if (raw.find('&') == npos)
            return copied(raw);
        char* at = tree_->bytes.get() + written_;
        bool content = false;
        const auto size = static_cast<std::size_t>(writeDecoded(at, raw, false, '\0', content) - at);
        written_ = pendingAt_ = written_ + size;
        skipCopying(raw);
        return { at, size };
    }

    std::string_view text_;
    Phase phase_ = Phase::beforeRoot;
    std::shared_ptr<detail::Tree> tree_;
    std::size_t written_ = 0;   // the end of what was decoded into tree_->bytes
    std::size_t pendingAt_ = 0; // where the text not yet a node starts there
    std::optional<std::string_view> pendingRun_; // or the one run it is, as written
    bool pendingContent_ = false;
    std::size_t copied_ = 0; // how much of the text is in tree_->bytes
    struct Open {
        std::uint32_t index, lastChild;
    };
    std::vector<Open> open_; // the open elements, innermost last
};

Verdict scan(std::string_view s, const Limits& limits, Builder* builder)
{
    if (s.size() > limits.maxBytes)
        return Verdict::tooLarge;
    if (!wellFormedUtf8(s))
        return Verdict::notUtf8;
    const auto& counts = limits.counts;
    int depth = 0;
    std::size_t elements = 0;
    std::size_t attributesInAll = 0;
    std::size_t i = 0;
    // Skips past `terminator` searched from `from`; false at the end of the text.
    auto skipPast = [&](std::size_t from, std::string_view terminator) {
        const auto end = s.find(terminator, from);
        i = end == npos ? s.size() : end + terminator.size();
        return end != npos;
    };
    for (;;) {
        // Text up to the next markup.
        const std::size_t text = i;
        i = s.find('<', i);
        if (!referencesWellFormed(s, text, i))
            return Verdict::reference;
        if (builder != nullptr)
            builder->text(text, i == npos ? s.size() : i);
        if (i == npos)
            break;
        const std::size_t at = i;
        if (startsWith(s, i, "<!--")) {
            if (!skipPast(i + 4, "-->") && builder != nullptr)
                builder->unterminated();
        } else if (startsWith(s, i, "<![CDATA[")) {
            if (++elements > counts.elements)
                return Verdict::tooManyElements;
            const bool closed = skipPast(i + 9, "]]>");
            if (builder != nullptr) {
                if (closed)
                    builder->cdata(at + 9, i - 3);
                else
                    builder->unterminated();
            }
        } else if (startsWith(s, i, "<!")) {
            return Verdict::declaration;
        } else if (startsWith(s, i, "<?")) {
            if (depth > 0)
                return Verdict::instruction;
            if (!skipPast(i + 2, "?>") && builder != nullptr)
                builder->unterminated();
        } else if (startsWith(s, i, "</")) {
            const bool closed = skipPast(i + 2, ">");
            if (closed && depth > 0)
                --depth;
            if (builder != nullptr)
                builder->endTag(at, closed ? i : npos);
        } else {
            const bool building = builder != nullptr && builder->startTag(at);
            std::size_t attributes = 0;
            bool selfClosing = false;
            std::string_view name;
            i = readStartTag(s, at, name, selfClosing, [&](const RawAttribute& a) {
                ++attributes;
                // Past a bound the tree is thrown away: build no more of it.
                if (building && attributes <= counts.attributesPerElement
                    && attributesInAll + attributes <= counts.attributes)
                    builder->attribute(a);
            });
            if (i == npos)
                return Verdict::malformedTag;
            if (++elements > counts.elements)
                return Verdict::tooManyElements;
            attributesInAll += attributes;
            if (attributes > counts.attributesPerElement || attributesInAll > counts.attributes)
                return Verdict::tooManyAttributes;
            if (!referencesWellFormed(s, at, i))
                return Verdict::reference;
            if (!selfClosing && ++depth > limits.maxDepth)
                return Verdict::tooDeep;
            if (building)
                builder->opened(i, selfClosing);
        }
    }
    return Verdict::ok;
}

} // namespace

Element::Element(const detail::Tree& tree, std::size_t index, std::shared_ptr<const detail::Tree> owner)
    : owner_(std::move(owner))
{
    using Kind = detail::Node::Kind;
    const auto& node = tree.nodes[index];
    if (node.kind == Kind::text) {
        isText_ = true;
        text = std::string_view(tree.bytes.get() + node.at, node.size);
        return;
    }
    const std::string_view all(tree.bytes.get(), tree.textSize);
    begin = node.at;
    auto nameAt = begin + 1; // the framework allows a gap after '<'
    while (isSpace(all[nameAt]))
        ++nameAt;
    auto nameEnd = nameAt;
    while (nameEnd < all.size() && isNameChar(all[nameEnd]))
        ++nameEnd;
    name = all.substr(nameAt, nameEnd - nameAt);
    contentBegin = node.contentBegin;
    contentEnd = node.size;
    end = node.kind == Kind::endTag ? all.find('>', contentEnd + 2) + 1 : contentEnd;
    cut = node.kind == Kind::cut;
    const std::size_t attributesEnd = index + 1 < tree.nodes.size() ? tree.nodes[index + 1].firstAttribute
                                                                    : tree.attributes.size();
    attributes = std::span(tree.attributes).subspan(node.firstAttribute, attributesEnd - node.firstAttribute);
    children.tree_ = &tree;
    children.first_ = node.firstChild;
}

const std::string_view* Element::attribute(std::string_view attributeName) const
{
    for (const auto& a : attributes)
        if (a.name == attributeName)
            return &a.value;
    return nullptr;
}

Element Children::iterator::operator*() const
{
    return detail::Tree::element(*tree_, index_, nullptr);
}

Children::iterator& Children::iterator::operator++()
{
    index_ = tree_->nodes[index_].next;
    return *this;
}

Children::iterator& Children::iterator::operator--()
{
    if (index_ != kNone) {
        index_ = tree_->nodes[index_].previous;
        return *this;
    }
    for (index_ = first_; tree_->nodes[index_].next != kNone;)
        index_ = tree_->nodes[index_].next;
    return *this;
}

std::size_t Children::size() const
{
    std::size_t count = 0;
    for (auto i = first_; i != kNone; i = tree_->nodes[i].next)
        ++count;
    return count;
}

Element Children::front() const
{
    return *begin();
}

Element Children::back() const
{
    return *--end();
}

bool namesEqualIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return lower(x) == lower(y);
    });
}

Verdict check(std::string_view text, const Limits& limits)
{
    return scan(text, limits, nullptr);
}

Document read(std::string_view text, const Limits& limits)
{
    // The framework's container ends with a NUL, and NULs alone at the end
    // check as nothing. Anything after a NUL is a text cut short, which the
    // framework's parser read in ways of its own (a quoted value cut there
    // became an empty value, with no error): checked, never built.
    const auto nul = text.find('\0');
    if (nul != npos && text.find_first_not_of('\0', nul) != npos)
        return { scan(text, limits, nullptr), std::nullopt };
    // Offsets in the tree are 32-bit, and it holds the text and what is
    // decoded from it.
    if (text.size() > std::min<std::size_t>(limits.maxBytes, kMostBytesRead))
        return { Verdict::tooLarge, std::nullopt };
    text = text.substr(0, nul);
    Builder builder(text);
    const auto verdict = scan(text, limits, &builder);
    return { verdict, verdict == Verdict::ok ? builder.finish() : std::nullopt };
}

} // namespace sonvale::xml
