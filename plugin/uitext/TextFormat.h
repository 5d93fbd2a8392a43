#pragma once
// Small texts more than one view needs: the listener count, a codec choice's
// label, a date in a locale's medium style and language-aware upper case.
// Thread: message (translate reads the installed language).
#include <juce_core/juce_core.h>

#include <string>

namespace sonvale::uifmt {

// The engine's UTF-8 texts as the interface's strings.
[[nodiscard]] inline juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

[[nodiscard]] juce::String listenersText(int count);
[[nodiscard]] juce::String codecLabel(const juce::String& choice);
// Empty for a time of 0 or less; an empty tag means the system locale.
[[nodiscard]] juce::String formatDate(long long secondsSince1970, const juce::String& localeTag);
// An empty tag means the system language (Turkish casing follows it).
[[nodiscard]] juce::String upperCase(const juce::String& text, const juce::String& languageTag);
// The installed UI language's tag, "en" for English: headers upper-case with
// the language they are written in, not the system's.
[[nodiscard]] juce::String uiLanguageTag();

} // namespace sonvale::uifmt
