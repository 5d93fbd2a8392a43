#include "plugin/prefs/SettingsXml.h"

#include "platform/NestingCheck.h"

#include <limits>

namespace sonvale::settingsfile {
namespace {

// The file's size is capped where it is read; a value has no cap of its own.
constexpr std::size_t kNoSizeCap = std::numeric_limits<std::size_t>::max();

} // namespace

const char* shapeProblem(std::string_view text)
{
    static_assert(kMaxSettingsDepth == 16, "the text below names the bound");
    switch (nesting::checkXml(text, kMaxSettingsDepth, kNoSizeCap)) {
    case nesting::XmlVerdict::ok:
    case nesting::XmlVerdict::tooLarge: return "";
    case nesting::XmlVerdict::declaration: return "holds a DOCTYPE or other declaration";
    case nesting::XmlVerdict::tooDeep: return "nests elements deeper than 16 levels";
    }
    return "";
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
        (*values)[name] = e->getFirstChildElement() != nullptr
                              ? e->getFirstChildElement()->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader())
                              : e->getStringAttribute("val");
    }
    return values;
}

std::unique_ptr<juce::XmlElement> valueElement(const juce::String& value)
{
    // Under PROPERTIES and VALUE: deeper XML would make the saved file one
    // that no read accepts, so it is kept as text.
    const auto utf8 = value.toStdString();
    if (nesting::checkXml(utf8, kMaxSettingsDepth - 2, kNoSizeCap) != nesting::XmlVerdict::ok)
        return nullptr;
    return juce::parseXML(value);
}

} // namespace sonvale::settingsfile
