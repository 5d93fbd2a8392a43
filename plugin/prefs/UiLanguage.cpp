/*
 * Turns the saved language choice into process-wide JUCE translation mappings. The choice is
 * sanitized, then resolved to a shipped tag, for "auto" by matching the parsed system locale;
 * applyTag looks up the embedded text for that tag and installs it. An empty tag means English and
 * installs no mappings. The tag list and the table of embedded texts are separate and must name
 * the same tags.
 */
#include "plugin/prefs/UiLanguage.h"

#include "plugin/prefs/SettingsFile.h"
#include "platform/SystemLocale.h"

#include <TranslationData.h>

namespace sonvale::uilanguage {
namespace {

settingsfile::ModuleKey g_pref("sonvale.ui.language");

struct Embedded {
    const char* tag;
    const char* data;
    int size;
};

// A tag listed in shippedTags() but absent here would still be accepted as a choice, yet applyTag
// would find no text and install no mappings.
const Embedded kEmbedded[] = {
    { "de", TranslationData::de_txt, TranslationData::de_txtSize },
    { "es", TranslationData::es_txt, TranslationData::es_txtSize },
    { "fr", TranslationData::fr_txt, TranslationData::fr_txtSize },
    { "id", TranslationData::id_txt, TranslationData::id_txtSize },
    { "it", TranslationData::it_txt, TranslationData::it_txtSize },
    { "ja", TranslationData::ja_txt, TranslationData::ja_txtSize },
    { "ko", TranslationData::ko_txt, TranslationData::ko_txtSize },
    { "nl", TranslationData::nl_txt, TranslationData::nl_txtSize },
    { "pl", TranslationData::pl_txt, TranslationData::pl_txtSize },
    { "pt-BR", TranslationData::ptBR_txt, TranslationData::ptBR_txtSize },
    { "ru", TranslationData::ru_txt, TranslationData::ru_txtSize },
    { "sv", TranslationData::sv_txt, TranslationData::sv_txtSize },
    { "tr", TranslationData::tr_txt, TranslationData::tr_txtSize },
    { "zh-Hans", TranslationData::zhHans_txt, TranslationData::zhHans_txtSize },
    { "zh-Hant", TranslationData::zhHant_txt, TranslationData::zhHant_txtSize },
};

} // namespace

const juce::StringArray& shippedTags()
{
    static const juce::StringArray tags { "de", "es", "fr", "id", "it", "ja", "ko", "nl", "pl", "pt-BR", "ru", "sv",
        "tr", "zh-Hans", "zh-Hant" };
    return tags;
}

juce::String translationText(const juce::String& tag)
{
    for (const auto& e : kEmbedded)
        if (tag == e.tag)
            return juce::String::fromUTF8(e.data, e.size);
    return {};
}

juce::String sanitizeChoice(const juce::String& choice)
{
    const auto c = choice.trim();
    // The match is case-sensitive: "pt-br" becomes "auto", while " pt-BR " is kept, trimmed.
    // Loading sanitizes as well as saving, so an unknown stored value reads as "auto".
    if (c == "en" || shippedTags().contains(c))
        return c;
    return "auto";
}

juce::String loadChoice()
{
    return sanitizeChoice(g_pref.readText("auto"));
}

void saveChoice(const juce::String& choice)
{
    g_pref.write(sanitizeChoice(choice));
}

Locale parse(const juce::String& displayLanguage, const juce::String& userLanguage, const juce::String& userRegion)
{
    Locale out;
    const auto s = displayLanguage.trim().replaceCharacter('_', '-');
    if (s.isEmpty()) {
        out.language = userLanguage.toLowerCase();
        out.region = userRegion.toUpperCase();
        return out;
    }

    juce::StringArray tokens;
    tokens.addTokens(s, "-", "");
    out.language = tokens[0].toLowerCase();
    juce::String script;
    // Tokens are told apart by length: "zh_Hant_HK" gives script "hant" and region "HK". The first
    // region found stays, while a later four-character token replaces the script.
    for (int i = 1; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (t.length() == 4)
            script = t.toLowerCase();
        else if (out.region.isEmpty() && (t.length() == 2 || (t.length() == 3 && t.containsOnly("0123456789"))))
            out.region = t.toUpperCase();
    }

    // Locale has no script field and shippedTagFor judges Chinese by region alone, so the script
    // is folded into the region: "zh-Hant-US" becomes TW, "zh-Hant-HK" keeps HK, "zh-Hans-HK"
    // becomes CN. A bare "zh" keeps an empty region and ends as zh-Hans.
    if (out.language == "zh") {
        if (script == "hant")
            out.region = (out.region == "TW" || out.region == "HK" || out.region == "MO") ? out.region : "TW";
        else if (script == "hans")
            out.region = "CN";
    } else if (out.region.isEmpty() && out.language == userLanguage.toLowerCase()) {
        // The user's region is borrowed only for the same language: "pt" with user locale pt/BR
        // gives BR, with en/US it stays empty.
        out.region = userRegion.toUpperCase();
    }
    return out;
}

Locale current()
{
    const auto sys = sonvale::platform::systemLocale();
    return parse(juce::String::fromUTF8(sys.displayLanguage.c_str()), juce::String::fromUTF8(sys.language.c_str()),
        juce::String::fromUTF8(sys.region.c_str()));
}

juce::String shippedTagFor(const Locale& locale)
{
    // Portuguese outside Brazil gets no tag, so under "auto" resolve reports the system language
    // as missing.
    if (locale.language == "pt")
        return locale.region == "BR" ? "pt-BR" : "";
    if (locale.language == "zh")
        return (locale.region == "TW" || locale.region == "HK" || locale.region == "MO") ? "zh-Hant" : "zh-Hans";
    return shippedTags().contains(locale.language) ? locale.language : juce::String();
}

Resolved resolve(const juce::String& choice, const Locale& locale)
{
    Resolved r;
    const auto c = sanitizeChoice(choice);
    if (c == "auto") {
        r.tag = shippedTagFor(locale);
        r.automatic = true;
        r.systemLanguageMissing = r.tag.isEmpty() && locale.language.isNotEmpty() && locale.language != "en";
    } else {
        r.tag = c == "en" ? juce::String() : c;
    }
    return r;
}

namespace {
juce::String g_installedTag; // message thread
} // namespace

juce::String installedTag() { return g_installedTag; }

void applyTag(const juce::String& tag)
{
    const auto text = translationText(tag);
    g_installedTag = text.isEmpty() ? juce::String() : tag;
    if (text.isEmpty()) {
        juce::LocalisedStrings::setCurrentMappings(nullptr);
        return;
    }
    // JUCE takes ownership of this object and deletes the mappings it replaces.
    juce::LocalisedStrings::setCurrentMappings(new juce::LocalisedStrings(text, false));
}

void applySavedChoice()
{
    applyTag(resolve(loadChoice(), current()).tag);
}

juce::String nativeName(const juce::String& tag)
{
    if (tag.isEmpty())
        return "English";
    const auto text = translationText(tag);
    if (text.isEmpty())
        return tag;
    const juce::LocalisedStrings strings(text, false);
    // With the empty fallback a missing entry can be detected; otherwise translate would return
    // the key "Language name" itself.
    const auto name = strings.translate("Language name", {});
    return name.isEmpty() ? tag : name;
}

} // namespace sonvale::uilanguage
