/*
 * Maps the plug-in host that JUCE detects to the name shown to the user, from a fixed list first
 * and from JUCE's own description otherwise.
 */
#include "plugin/checkconn/NetworkDiagnostics.h"

juce::String NetworkDiagnostics::getDawFriendlyName()
{
    return dawFriendlyNameFor(juce::PluginHostType());
}

juce::String NetworkDiagnostics::dawFriendlyNameFor(const juce::PluginHostType& host)
{
    // The fixed names come first because JUCE's description can carry a version, while the user
    // should see the plain product name.
    if (host.isAbletonLive())
        return "Ableton Live";
    if (host.isGarageBand())
        return "GarageBand";
    if (host.isLogic())
        return "Logic Pro";
    if (host.isMainStage())
        return "MainStage";
    if (host.isProTools())
        return "Pro Tools";
    if (host.isBitwigStudio())
        return "Bitwig Studio";
    if (host.isDaVinciResolve())
        return "DaVinci Resolve";
    if (host.isDigitalPerformer())
        return "Digital Performer";
    if (host.isFruityLoops())
        return "FL Studio";
    if (host.isReaper())
        return "REAPER";
    if (host.isCubase())
        return "Cubase";
    if (host.isNuendo())
        return "Nuendo";
    if (host.isStudioOne())
        return "Studio One";
    const juce::String description = host.getHostDescription();
    // JUCE describes a host it does not recognise as "Unknown", which would read badly inside a
    // sentence, so it is treated like an empty description.
    if (description.isEmpty() || description.equalsIgnoreCase("Unknown"))
        return "your DAW";
    return description;
}
