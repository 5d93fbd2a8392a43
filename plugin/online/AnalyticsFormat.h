#pragma once
// Usage analytics as the plug-in calls it: the process-wide service (one
// sender, one install id, one plug-in format for every instance in the host
// process), with the opt-out and install id kept in the shared settings file.
// The body and the sender are in Analytics.h and EventSender.h.
//
// Keys of the settings file: "sonvale.analytics.disabled" (bool, default
// false; nothing in the plug-in writes it) and "sonvale.analytics.installId"
// (a dashed lower-case UUID, minted and saved by the first caller that needs
// it, kept for good).
// Thread: any; nothing here waits for the network.
#include "plugin/online/Analytics.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace sonvale::analytics {

// One event with the caller's properties (a juce::DynamicObject; anything
// else counts as none), unless analytics is opted out.
void capture(const juce::String& event, const juce::var& properties);
void captureJson(const std::string& event, const nlohmann::json& properties);
// Without the opt-out check.
void captureAs(const juce::String& distinctId, const juce::String& event, const juce::var& properties);

juce::String installId();
// Empty when opted out.
juce::String installIdIfEnabled();

// The format name every later event carries ("Unknown" until the first call).
void setPluginFormat(const juce::String& format);
juce::String pluginFormat();

// Empties the queue, cancels the post in flight and joins the sender. The
// last live processor calls it, and so does the exit hook.
void shutdown();

int pendingRequests();
bool hasWorkerThread();

// The properties as the body carries them: strings, bools, integers and
// doubles as themselves, void left out, anything else as a short text of
// its kind ("[Array]", "[Object]", "Method", a block's base64), never an
// address.
nlohmann::json propertiesToJson(const juce::var& properties);

// Points the service at another endpoint (tests: a loopback server with its
// own CA). Nothing in the plug-in calls it; it neither skips the opt-out nor
// allows plain HTTP.
void useSenderForTesting(SenderConfig config);

} // namespace sonvale::analytics

namespace sonvale::clientinfo {

// The descriptor of this plug-in: version, "mac", and the hash of
// installIdIfEnabled() (so nothing is read or minted while opted out).
nlohmann::json current();

} // namespace sonvale::clientinfo

namespace sonvale::heardabout {

// "youtube", "search", "friend", "forum", "social", "ai", "other"; exact case.
bool isValidChoice(const juce::String& choice);
bool shouldAsk(bool alreadyAsked, bool analyticsEnabled);
// {"heard_from": choice} for a valid choice, else void.
juce::var eventProperties(const juce::String& choice);
// Captures "heard_about_answered" for a valid choice; false otherwise.
bool submit(const juce::String& choice);

} // namespace sonvale::heardabout
