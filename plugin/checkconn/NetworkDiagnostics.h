#pragma once
// The connection check's static helpers. The host's display name lives here
// because both the main view and the connection check show it.
#include <juce_audio_processors/juce_audio_processors.h>

class NetworkDiagnostics {
public:
    // The host's display name: a fixed name for the well-known hosts, else
    // the framework's host description, else "your DAW". Never empty.
    static juce::String getDawFriendlyName();
    // The same rule for a given host type (getDawFriendlyName uses the running host's).
    static juce::String dawFriendlyNameFor(const juce::PluginHostType& host);
};
