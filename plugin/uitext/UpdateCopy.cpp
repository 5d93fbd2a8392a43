#include "plugin/uitext/UpdateCopy.h"

#include "plugin/product/ProductSettings.h"
#include "plugin/uitext/TextFormat.h"

namespace sonvale::minversion {

UpdateCopy updateCopy(const Requirement& r, const std::string& running, long long now, const juce::String& dateFormat)
{
    UpdateCopy c;
    if (r.minVersion.empty())
        return c;
    const auto have = parse(running);
    const auto want = parse(r.minVersion);
    if (!have.valid || !want.valid || have >= want)
        return c;
    c.needed = true;
    c.deadline = r.cutoffUnix > 0 && now < r.cutoffUnix;
    const juce::String site = sonvale::product::kSiteHost;
    const auto version = juce::String::fromUTF8(running.c_str());
    c.primaryLabel = juce::translate("Update from") + " " + site;
    c.secondaryLabel = juce::translate("Later");
    if (c.deadline) {
        const auto date = sonvale::uifmt::formatDate(r.cutoffUnix, dateFormat);
        c.title = juce::translate("Update to keep using Remote");
        c.detail = juce::translate("This version ({version}) stops connecting to Remote on {date}.")
                       .replace("{version}", version)
                       .replace("{date}", date);
        c.shortText = juce::translate("Update the plugin by {date} to keep using Remote").replace("{date}", date);
    } else {
        c.title = juce::translate("Update to use Remote");
        c.detail = juce::translate("This version ({version}) is too old for Remote. Update from").replace("{version}", version)
            + " " + site + ".";
        c.shortText = juce::translate("Update the plugin to use Remote");
    }
    return c;
}

} // namespace sonvale::minversion
