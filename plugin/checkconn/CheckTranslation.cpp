/*
 * Adapts juce::translate to the Translator's std::string interface, reading the English as UTF-8
 * of explicit length.
 */
#include "plugin/checkconn/CheckTranslation.h"

#include <juce_core/juce_core.h>

namespace sonvale::checkconn {

Translator uiTranslator()
{
    return Translator([](const std::string& english) {
        const auto text = juce::String::fromUTF8(english.data(), static_cast<int>(english.size()));
        return juce::translate(text).toStdString();
    });
}

} // namespace sonvale::checkconn
