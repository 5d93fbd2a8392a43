#include "plugin/prefs/SettingsXml.h"

#include "platform/NestingCheck.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace sonvale::settingsfile {
namespace {

// The file's size is capped where it is read; a value has no cap of its own.
constexpr std::size_t kNoSizeCap = std::numeric_limits<std::size_t>::max();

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

// The element on one line, as the framework's single-line form prints it.
// Not that form itself: it dereferences a null line end for an element that
// follows a text and has children or long attributes (JUCE 7.0.5), and a
// file holding one would take the host down.
juce::String oneLine(const juce::XmlElement& root)
{
    juce::MemoryOutputStream out;
    // Writes the start of `e`; true when its children and end tag follow.
    auto start = [&out](const juce::XmlElement& e) {
        if (e.isTextElement()) {
            writeEscaped(out, e.getText(), false);
            return false;
        }
        out << '<' << e.getTagName();
        for (int i = 0; i < e.getNumAttributes(); ++i) {
            out << ' ' << e.getAttributeName(i) << "=\"";
            writeEscaped(out, e.getAttributeValue(i), true);
            out << '"';
        }
        if (e.getFirstChildElement() == nullptr) {
            out << "/>";
            return false;
        }
        out << '>';
        return true;
    };
    struct Open {
        const juce::XmlElement* element;
        const juce::XmlElement* nextChild;
    };
    std::vector<Open> open;
    if (start(root))
        open.push_back({ &root, root.getFirstChildElement() });
    while (!open.empty()) {
        const auto* child = open.back().nextChild;
        if (child == nullptr) {
            out << "</" << open.back().element->getTagName() << '>';
            open.pop_back();
            continue;
        }
        open.back().nextChild = child->getNextElement();
        if (start(*child))
            open.push_back({ child, child->getFirstChildElement() });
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

// `e` as the framework's writer lays it out at `indent` (its default format:
// attributes wrapped after 60 bytes of a line, children indented by two),
// in the file form. Nests no deeper than a file the read accepts.
void writeElement(juce::MemoryOutputStream& out, const juce::XmlElement& e, int indent)
{
    out.writeRepeatedByte(' ', static_cast<std::size_t>(indent));
    out << '<' << e.getTagName();
    std::int64_t lineBytes = 0;
    for (int i = 0; i < e.getNumAttributes(); ++i) {
        if (lineBytes > 60) {
            out << kNewLine;
            out.writeRepeatedByte(' ', static_cast<std::size_t>(indent + e.getTagName().length() + 1));
            lineBytes = 0;
        }
        const auto start = out.getPosition();
        const auto& value = e.getAttributeValue(i);
        const char quote = quoteFor(value);
        out << ' ' << e.getAttributeName(i) << '=';
        out.writeByte(quote);
        writeForFile(out, value, quote);
        out.writeByte(quote);
        lineBytes += out.getPosition() - start;
    }
    const auto* child = e.getFirstChildElement();
    if (child == nullptr) {
        out << "/>";
        return;
    }
    out << '>';
    bool lastWasText = false;
    for (; child != nullptr; child = child->getNextElement()) {
        if (child->isTextElement()) {
            writeForFile(out, child->getText(), '\0');
            lastWasText = true;
        } else {
            if (!lastWasText)
                out << kNewLine;
            writeElement(out, *child, lastWasText ? 0 : indent + 2);
            lastWasText = false;
        }
    }
    if (!lastWasText) {
        out << kNewLine;
        out.writeRepeatedByte(' ', static_cast<std::size_t>(indent));
    }
    out << "</" << e.getTagName() << '>';
}

constexpr std::string_view kFileHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";

// One VALUE under PROPERTIES, its line end first.
void writeEntry(juce::MemoryOutputStream& out, const juce::String& key, const juce::String& value)
{
    juce::XmlElement e("VALUE");
    e.setAttribute("name", key);
    if (auto child = valueElement(value))
        e.addChildElement(child.release());
    else
        e.setAttribute("val", value);
    out << kNewLine;
    writeElement(out, e, 2);
}

// Why `text` must not reach the parser when it may nest `maxDepth` levels.
const char* xmlProblem(std::string_view text, int maxDepth)
{
    static_assert(kMaxSettingsDepth == 16, "the text below names the bound");
    switch (nesting::checkXml(text, maxDepth, kNoSizeCap)) {
    case nesting::XmlVerdict::ok:
    case nesting::XmlVerdict::tooLarge: return "";
    case nesting::XmlVerdict::declaration: return "holds a DOCTYPE or other declaration";
    case nesting::XmlVerdict::tooDeep: return "nests elements deeper than 16 levels";
    case nesting::XmlVerdict::instruction: return "holds a processing instruction inside an element";
    case nesting::XmlVerdict::notUtf8: return "not UTF-8 text";
    case nesting::XmlVerdict::reference: return "holds a malformed character reference";
    case nesting::XmlVerdict::malformedTag: return "holds a malformed start tag";
    case nesting::XmlVerdict::tooManyElements:
    case nesting::XmlVerdict::tooManyAttributes: return ""; // no counts asked
    }
    return "";
}

} // namespace

const char* shapeProblem(std::string_view text)
{
    return xmlProblem(text, kMaxSettingsDepth);
}

std::shared_ptr<Values> parseValues(const std::string& text, std::string& problem)
{
    if (const char* shape = shapeProblem(text); *shape != '\0') {
        problem = shape;
        return nullptr;
    }
    const auto doc = juce::parseXMLIfTagMatches(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())),
                                                "PROPERTIES");
    if (doc == nullptr) {
        problem = "not a settings file";
        return nullptr;
    }
    auto values = std::make_shared<Values>();
    for (auto* e : doc->getChildWithTagNameIterator("VALUE")) {
        const auto name = e->getStringAttribute("name");
        if (name.isEmpty())
            continue;
        (*values)[name] = e->getFirstChildElement() != nullptr ? oneLine(*e->getFirstChildElement())
                                                               : e->getStringAttribute("val");
    }
    return values;
}

std::unique_ptr<juce::XmlElement> valueElement(const juce::String& value)
{
    // Under PROPERTIES and VALUE: deeper XML would make the saved file one
    // that no read accepts, so it is kept as text.
    if (*xmlProblem(value.toStdString(), kMaxSettingsDepth - 2) != '\0')
        return nullptr;
    auto element = juce::parseXML(value);
    // A read gives the element's one-line form back: anything that form does
    // not spell the same (text around the element, a comment, other quotes,
    // escapes, spaces, line ends) is kept as text, so what was set is read.
    if (element == nullptr || oneLine(*element) != value)
        return nullptr;
    return element;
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

std::size_t fileEntryBytes(const juce::String& key, const juce::String& value)
{
    juce::MemoryOutputStream out;
    writeEntry(out, key, value);
    return out.getDataSize();
}

std::size_t fileFrameBytes()
{
    return kFileHead.size() + std::string_view("<PROPERTIES>\r\n</PROPERTIES>\r\n").size();
}

} // namespace sonvale::settingsfile
