#include "plugin/prefs/SettingsXml.h"

#include "platform/XmlReader.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace sonvale::settingsfile {
namespace {

// The framework's XML escaping: letters, digits and the punctuation below as
// they are, the rest named or numbered (line ends kept in text).
void writeEscaped(juce::MemoryOutputStream& out, const juce::String& text, bool inAttribute)
{
    static constexpr std::string_view kPlain = " .,;:-()_+=?!$#@[]/|*%~{}'\\";
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const auto c = static_cast<std::uint32_t>(p.getAndAdvance());
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || (c < 128 && kPlain.find(static_cast<char>(c)) != std::string_view::npos))
            out << static_cast<char>(c);
        else if (c == '&')
            out << "&amp;";
        else if (c == '"')
            out << "&quot;";
        else if (c == '>')
            out << "&gt;";
        else if (c == '<')
            out << "&lt;";
        else if ((c == '\n' || c == '\r') && !inAttribute)
            out << static_cast<char>(c);
        else
            out << "&#" << static_cast<int>(c) << ';';
    }
}

juce::String utf8(std::string_view text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

void writeBytes(juce::MemoryOutputStream& out, std::string_view bytes)
{
    out.write(bytes.data(), bytes.size());
}

// The element on one line, as the framework's single-line form prints it
// (what its properties file reads for a value held as an element). Not that
// form itself: it dereferences a null line end for an element that follows
// a text and has children or long attributes (JUCE 7.0.5), and a file
// holding one would take the host down.
juce::String oneLine(const xml::Element& root)
{
    juce::MemoryOutputStream out;
    // Writes the start of `e`; true when its children and end tag follow.
    auto start = [&out](const xml::Element& e) {
        if (e.isText()) {
            writeEscaped(out, utf8(e.text), false);
            return false;
        }
        out << '<';
        writeBytes(out, e.name);
        for (const auto& a : e.attributes) {
            out << ' ';
            writeBytes(out, a.name);
            out << "=\"";
            writeEscaped(out, utf8(a.value), true);
            out << '"';
        }
        if (e.children.empty()) {
            out << "/>";
            return false;
        }
        out << '>';
        return true;
    };
    struct Open {
        std::string_view name;
        xml::Children::iterator nextChild, end;
    };
    std::vector<Open> open;
    if (start(root))
        open.push_back({ root.name, root.children.begin(), root.children.end() });
    while (!open.empty()) {
        auto& top = open.back();
        if (top.nextChild == top.end) {
            out << "</";
            writeBytes(out, top.name);
            out << '>';
            open.pop_back();
            continue;
        }
        const auto child = *top.nextChild++;
        if (start(child))
            open.push_back({ child.name, child.children.begin(), child.children.end() });
    }
    return out.toUTF8();
}

// The file form of `text`, inside an attribute quoted by `quote` or ('\0')
// as an element's text: references for '&', '<', the quote, line ends in
// an attribute (a reader may fold them), the '>' that would end a CDATA
// marker, and code points XML 1.0 forbids or reads otherwise (controls, C1,
// non-characters); every other character as it is, in UTF-8.
void writeForFile(juce::MemoryOutputStream& out, const juce::String& text, char quote)
{
    const bool inAttribute = quote != '\0';
    std::uint32_t twoBefore = 0, before = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const auto c = static_cast<std::uint32_t>(p.getAndAdvance());
        if (c == '&')
            out << "&amp;";
        else if (c == '<')
            out << "&lt;";
        else if (inAttribute && c == static_cast<std::uint32_t>(quote))
            out << (quote == '"' ? "&quot;" : "&apos;");
        else if (!inAttribute && c == '>' && before == ']' && twoBefore == ']')
            out << "&gt;";
        else if ((c == '\n' || c == '\r') && !inAttribute)
            out.writeByte(static_cast<char>(c));
        else if (c > 0x10FFFF)
            out << "\xEF\xBF\xBD"; // no reader takes it, by reference either: U+FFFD
        else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || c == 0xFFFE || c == 0xFFFF)
            out << "&#" << static_cast<int>(c) << ';';
        else if (c < 0x80)
            out.writeByte(static_cast<char>(c));
        else {
            char bytes[4];
            juce::CharPointer_UTF8 end(bytes);
            end.write(static_cast<juce::juce_wchar>(c));
            out.write(bytes, static_cast<std::size_t>(end.getAddress() - bytes));
        }
        twoBefore = before;
        before = c;
    }
}

// The quote that needs fewer references around `value`: '"' unless it holds
// more of those than of '\''.
char quoteFor(const juce::String& value)
{
    int doubles = 0, singles = 0;
    for (auto p = value.getCharPointer(); !p.isEmpty();) {
        const auto c = p.getAndAdvance();
        doubles += c == '"';
        singles += c == '\'';
    }
    return doubles > singles ? '\'' : '"';
}

constexpr const char* kNewLine = "\r\n";

// Attributes as the framework's writer lays them out after a start tag's
// name: wrapped after 60 bytes of a line, under the first one.
class AttributeWriter {
public:
    AttributeWriter(juce::MemoryOutputStream& out, std::size_t wrapIndent) : out_(out), wrapIndent_(wrapIndent) { }

    void add(std::string_view name, const juce::String& value)
    {
        if (lineBytes_ > 60) {
            out_ << kNewLine;
            out_.writeRepeatedByte(' ', wrapIndent_);
            lineBytes_ = 0;
        }
        const auto start = out_.getPosition();
        const char quote = quoteFor(value);
        out_ << ' ';
        writeBytes(out_, name);
        out_ << '=';
        out_.writeByte(quote);
        writeForFile(out_, value, quote);
        out_.writeByte(quote);
        lineBytes_ += out_.getPosition() - start;
    }

private:
    juce::MemoryOutputStream& out_;
    std::size_t wrapIndent_;
    std::int64_t lineBytes_ = 0;
};

// `e` as the framework's writer lays it out at `indent` (its default format:
// attributes wrapped after 60 bytes of a line, children indented by two),
// in the file form. Nests no deeper than a file the read accepts.
void writeElement(juce::MemoryOutputStream& out, const xml::Element& e, int indent)
{
    out.writeRepeatedByte(' ', static_cast<std::size_t>(indent));
    out << '<';
    writeBytes(out, e.name);
    AttributeWriter attributes(out, static_cast<std::size_t>(indent) + e.name.size() + 1);
    for (const auto& a : e.attributes)
        attributes.add(a.name, utf8(a.value));
    if (e.children.empty()) {
        out << "/>";
        return;
    }
    out << '>';
    bool lastWasText = false;
    for (const auto child : e.children) {
        if (child.isText()) {
            writeForFile(out, utf8(child.text), '\0');
            lastWasText = true;
        } else {
            if (!lastWasText)
                out << kNewLine;
            writeElement(out, child, lastWasText ? 0 : indent + 2);
            lastWasText = false;
        }
    }
    if (!lastWasText) {
        out << kNewLine;
        out.writeRepeatedByte(' ', static_cast<std::size_t>(indent));
    }
    out << "</";
    writeBytes(out, e.name);
    out << '>';
}

constexpr std::string_view kFileHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";

// One VALUE under PROPERTIES, its line end first, as writeElement lays it
// out: the value as its element child, or as its "val" attribute.
void writeEntry(juce::MemoryOutputStream& out, const juce::String& key, const juce::String& value)
{
    constexpr std::string_view kName = "VALUE";
    constexpr int kIndent = 2;
    const auto child = valueElement(value);
    out << kNewLine;
    out.writeRepeatedByte(' ', kIndent);
    out << '<';
    writeBytes(out, kName);
    AttributeWriter attributes(out, kIndent + kName.size() + 1);
    attributes.add("name", key);
    if (!child) {
        attributes.add("val", value);
        out << "/>";
        return;
    }
    out << '>' << kNewLine;
    writeElement(out, *child, kIndent + 2);
    out << kNewLine;
    out.writeRepeatedByte(' ', kIndent);
    out << "</";
    writeBytes(out, kName);
    out << '>';
}

// Why `verdict` makes a text no settings file; "" when it may be one.
const char* problemOf(xml::Verdict verdict)
{
    static_assert(kMaxSettingsDepth == 16, "the text below names the bound");
    switch (verdict) {
    case xml::Verdict::ok:
    case xml::Verdict::tooLarge: return "";
    case xml::Verdict::declaration: return "holds a DOCTYPE or other declaration";
    case xml::Verdict::tooDeep: return "nests elements deeper than 16 levels";
    case xml::Verdict::instruction: return "holds a processing instruction inside an element";
    case xml::Verdict::notUtf8: return "not UTF-8 text";
    case xml::Verdict::reference: return "holds a malformed character reference";
    case xml::Verdict::malformedTag: return "holds a malformed start tag";
    case xml::Verdict::tooManyElements:
    case xml::Verdict::tooManyAttributes: return ""; // no counts asked
    }
    return "";
}

// The file's size is capped where it is read; a value has no cap of its own.
xml::Limits limitsAt(int maxDepth)
{
    return { maxDepth, std::numeric_limits<std::size_t>::max(), {} };
}

} // namespace

const char* shapeProblem(std::string_view text)
{
    return problemOf(xml::check(text, limitsAt(kMaxSettingsDepth)));
}

std::shared_ptr<Values> parseValues(const std::string& text, std::string& problem, Layout* layout)
{
    auto document = xml::read(text, limitsAt(kMaxSettingsDepth));
    if (const char* shape = problemOf(document.verdict); *shape != '\0') {
        problem = shape;
        return nullptr;
    }
    // The framework compares tag names without case.
    if (!document.root || !xml::namesEqualIgnoringCase(document.root->name, "PROPERTIES")) {
        problem = "not a settings file";
        return nullptr;
    }
    const auto& root = *document.root;
    auto values = std::make_shared<Values>();
    if (layout != nullptr) {
        *layout = {};
        layout->rootBegin = root.begin;
        layout->rootContentBegin = root.contentBegin;
        layout->rootContentEnd = root.contentEnd;
        layout->rootEnd = root.end;
        layout->rootClosesItself = root.closesItself();
        // An end tag cut short closes every open element at once: what goes
        // in before it would go into the last child if that was still open.
        const auto last = root.children.empty() ? std::nullopt : std::optional(root.children.back());
        layout->insertAt = last && last->cut ? last->begin : root.contentEnd;
    }
    for (const auto e : root.children) {
        if (e.isText() || !xml::namesEqualIgnoringCase(e.name, "VALUE"))
            continue;
        const auto* name = e.attribute("name");
        if (name == nullptr || name->empty())
            continue;
        const auto key = utf8(*name);
        // As the framework's properties file reads it: the first child, text
        // or element, else the "val" attribute. A later VALUE of the same
        // name wins.
        const auto* val = e.attribute("val");
        (*values)[key] = !e.children.empty() ? oneLine(e.children.front()) : val != nullptr ? utf8(*val) : juce::String();
        if (layout != nullptr)
            layout->entries.push_back({ key, e.begin, e.end });
    }
    return values;
}

std::optional<xml::Element> valueElement(const juce::String& value)
{
    // Under PROPERTIES and VALUE: deeper XML would make the saved file one
    // that no read accepts, so it is kept as text.
    const std::string text = value.toStdString();
    auto document = xml::read(text, limitsAt(kMaxSettingsDepth - 2));
    if (document.verdict != xml::Verdict::ok || !document.root)
        return std::nullopt;
    // A read gives the element's one-line form back: anything that form does
    // not spell the same (text around the element, a comment, other quotes,
    // escapes, spaces, line ends) is kept as text, so what was set is read.
    if (oneLine(*document.root) != value)
        return std::nullopt;
    return std::move(document.root);
}

std::string fileText(const Values& values)
{
    juce::MemoryOutputStream out;
    out.write(kFileHead.data(), kFileHead.size());
    if (values.empty()) {
        out << "<PROPERTIES/>";
    } else {
        out << "<PROPERTIES>";
        for (const auto& [key, value] : values)
            writeEntry(out, key, value);
        out << kNewLine << "</PROPERTIES>";
    }
    out << kNewLine;
    return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

std::string fileEntry(const juce::String& key, const juce::String& value)
{
    juce::MemoryOutputStream out;
    writeEntry(out, key, value);
    return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

std::size_t fileEntryBytes(const juce::String& key, const juce::String& value)
{
    return fileEntry(key, value).size();
}

std::size_t fileFrameBytes()
{
    return kFileHead.size() + std::string_view("<PROPERTIES>\r\n</PROPERTIES>\r\n").size();
}

} // namespace sonvale::settingsfile
