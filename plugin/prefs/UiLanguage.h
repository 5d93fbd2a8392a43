#pragma once
// The UI language: the user's choice ("auto", "en" or a shipped tag) kept in
// the shared settings file under "sonvale.ui.language", the system locale,
// the shipped language that fits it, and installing that language's
// translation as JUCE's process-wide LocalisedStrings mappings.
// Thread: message (choice reads and writes take the module's lock).
#include <juce_core/juce_core.h>

namespace sonvale::uilanguage {

struct Locale {
    juce::String language; // lower case, e.g. "pt", "zh"
    juce::String region;   // upper case ("BR", "TW") or a three-digit area code; may be empty
};

struct Resolved {
    juce::String tag;                   // shipped tag to install, empty for English
    bool automatic = false;             // the choice was "auto"
    bool systemLanguageMissing = false; // "auto", system language not English, none shipped for it
};

// The fifteen shipped tags in menu order; English has no tag.
const juce::StringArray& shippedTags();

[[nodiscard]] juce::String sanitizeChoice(const juce::String& choice);
[[nodiscard]] juce::String loadChoice();
void saveChoice(const juce::String& choice);

[[nodiscard]] Locale parse(const juce::String& displayLanguage, const juce::String& userLanguage,
                           const juce::String& userRegion);
// The system locale from LC_ALL, LC_MESSAGES, LANG (see platform/SystemLocale.h).
[[nodiscard]] Locale current();
[[nodiscard]] juce::String shippedTagFor(const Locale& locale);
[[nodiscard]] Resolved resolve(const juce::String& choice, const Locale& locale);

// Installs the tag's translation, or no mappings for English, "en" or a tag
// without translation data.
void applyTag(const juce::String& tag);
// The tag applyTag last installed; empty for English. Upper-casing of
// headings follows it, not the system locale.
[[nodiscard]] juce::String installedTag();
void applySavedChoice();

// The language's own name: "English" for the empty tag, the translation's
// "Language name" for a shipped tag, else the tag itself.
juce::String nativeName(const juce::String& tag);

// The embedded translation text of a tag, empty when there is none.
juce::String translationText(const juce::String& tag);

} // namespace sonvale::uilanguage
