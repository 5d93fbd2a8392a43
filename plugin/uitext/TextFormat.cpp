/*
 * Builds small display texts, leaving date formats and casing to uirules. Two languages are in
 * play: the system's, which formatDate and upperCase fall back on for an empty tag, and the
 * installed interface language, which uiLanguageTag reports.
 */
#include "plugin/uitext/TextFormat.h"

#include "plugin/prefs/UiLanguage.h"
#include "plugin/uirules/MediumDate.h"
#include "plugin/uirules/UpperCase.h"

namespace sonvale::uifmt {
namespace {

// Language "de" with region "AT" gives "de-AT", without a region "de"; without a language the tag
// is empty.
juce::String systemTag()
{
    const auto locale = uilanguage::current();
    if (locale.language.isEmpty())
        return {};
    return locale.region.isEmpty() ? locale.language : locale.language + "-" + locale.region;
}

} // namespace

juce::String listenersText(int count)
{
    // A negative count gives no text, while 0 takes the plural form, "0 listeners".
    if (count < 0)
        return {};
    if (count == 1)
        return juce::translate("1 listener");
    return juce::translate("%d listeners").replace("%d", juce::String(count));
}

juce::String codecLabel(const juce::String& choice)
{
    static const juce::String appleSuffix = " (Apple)";
    if (choice == "Lossless PCM")
        return juce::translate("Lossless PCM");
    // The suffix includes its leading space, so one is put back: "AAC (Apple)" becomes "AAC (Apple
    // listeners only)".
    if (choice.endsWith(appleSuffix))
        return choice.dropLastCharacters(appleSuffix.length()) + " " + juce::translate("(Apple listeners only)");
    return choice;
}

juce::String formatDate(long long secondsSince1970, const juce::String& localeTag)
{
    const auto tag = localeTag.isNotEmpty() ? localeTag : systemTag();
    return juce::String::fromUTF8(uirules::mediumDate(secondsSince1970, tag.toStdString()).c_str());
}

juce::String uiLanguageTag()
{
    const auto tag = uilanguage::installedTag();
    return tag.isEmpty() ? juce::String("en") : tag;
}

juce::String upperCase(const juce::String& text, const juce::String& languageTag)
{
    const auto tag = languageTag.isNotEmpty() ? languageTag : uilanguage::current().language;
    const auto upper = uirules::upperCaseUtf8(text.toStdString(), uirules::usesTurkishCasing(tag.toStdString()));
    return juce::String::fromUTF8(upper.data(), static_cast<int>(upper.size()));
}

} // namespace sonvale::uifmt
