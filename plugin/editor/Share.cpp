/*
 * Builds the share text and link for a stream code and copies the link when no system picker can
 * take it.
 */
#include "plugin/editor/Share.h"

#include "plugin/uirules/ShareLink.h"

namespace sonvale::share {

juce::String linkFor(const juce::String& code)
{
    // The link is decoded explicitly as UTF-8, since juce::String expects plain ASCII from a bare
    // char pointer.
    return juce::String::fromUTF8(uirules::shareLinkFor(code.toStdString()).c_str());
}

juce::String subject() { return juce::translate("Listen to my mix on Sonvale"); }

juce::String messageFor(const juce::String& code)
{
    return juce::translate("Listen to my mix live on Sonvale:") + "\n" + linkFor(code);
}

bool show(const juce::String& code, juce::Component& anchor)
{
    if (code.trim().isEmpty() || anchor.getPeer() == nullptr)
        return false;
    return showNative(messageFor(code), subject(), anchor);
}

bool showNative(const juce::String&, const juce::String&, juce::Component& anchor)
{
    // No system share picker on this platform.
    juce::ignoreUnused(anchor);
    return false;
}

bool copyLink(const juce::String& code)
{
    // The link is tested, not the code, so the clipboard is never overwritten with nothing.
    const auto link = linkFor(code);
    if (link.isEmpty())
        return false;
    juce::SystemClipboard::copyTextToClipboard(link);
    return true;
}

} // namespace sonvale::share
