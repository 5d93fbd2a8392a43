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

} // namespace sonvale::settingsfile
