#pragma once
// The share link and share message of a Remote stream's six-digit code, and
// the system share picker. Linux has no share picker: show() returns false
// and the caller's fallback runs (copyLink puts the link on the clipboard;
// the caller says so on screen).
// Thread: message.
#include <juce_gui_basics/juce_gui_basics.h>

namespace sonvale::share {

// The short-link base, "/s/" and the trimmed code; empty for an empty code.
[[nodiscard]] juce::String linkFor(const juce::String& code);
[[nodiscard]] juce::String subject();
// The sentence, a line break, the link.
[[nodiscard]] juce::String messageFor(const juce::String& code);

// False for an empty or all-space code or an anchor that is not on screen;
// otherwise what showNative gives (always false here: no picker).
bool show(const juce::String& code, juce::Component& anchor);
bool showNative(const juce::String& message, const juce::String& subject, juce::Component& anchor);

// The fallback: puts linkFor(code) on the system clipboard; false (and the
// clipboard untouched) for an empty code.
bool copyLink(const juce::String& code);

} // namespace sonvale::share
