/*
 * Words the answer of uirules::updateNeed: labels common to the messages first, then the title,
 * detail and short text of the one that applies.
 */
#include "plugin/uitext/UpdateCopy.h"

#include "plugin/product/ProductSettings.h"
#include "plugin/uirules/UpdateNeed.h"
#include "plugin/uitext/TextFormat.h"

namespace sonvale::minversion {

UpdateCopy updateCopy(const Requirement& r, const std::string& running, long long now, const juce::String& dateFormat)
{
    const auto need = uirules::updateNeed(r, running, now);
    UpdateCopy c;
    // Without a need the copy goes back at its defaults: needed is false and the texts are empty.
    if (!need.needed())
        return c;
    c.needed = true;
    c.deadline = need.deadline();
    const juce::String site = sonvale::product::kSiteHost;
    const auto version = sonvale::uifmt::fromUtf8(need.version);
    c.primaryLabel = juce::translate("Update from") + " " + site;
    c.secondaryLabel = juce::translate("Later");
    switch (need.message) {
    case uirules::UpdateMessage::BeforeCutoff: {
        const auto date = sonvale::uifmt::formatDate(need.cutoffUnix, dateFormat);
        c.title = juce::translate("Update to keep using Remote");
        // Translated first and filled in afterwards, so the lookup sees the constant sentence and
        // a translation may place version and date in its own order.
        c.detail = juce::translate("This version ({version}) stops connecting to Remote on {date}.")
                       .replace("{version}", version)
                       .replace("{date}", date);
        c.shortText = juce::translate("Update the plugin by {date} to keep using Remote").replace("{date}", date);
        break;
    }
    case uirules::UpdateMessage::TooOld:
        c.title = juce::translate("Update to use Remote");
        // The site is appended after the translated part, so a translation has to end where the
        // site's name can follow.
        c.detail = juce::translate("This version ({version}) is too old for Remote. Update from").replace("{version}", version)
            + " " + site + ".";
        c.shortText = juce::translate("Update the plugin to use Remote");
        break;
    case uirules::UpdateMessage::None:
        break;
    }
    return c;
}

} // namespace sonvale::minversion
