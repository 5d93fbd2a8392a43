#pragma once
// Real input through the X server's XTEST extension: the events a user's
// mouse and keyboard send, delivered to whichever window the server picks
// (an embedded plug-in window included), not calls into the components.
#include <juce_core/juce_core.h>

namespace sonvale::vst3host {

// A click at a point of the screen, with the left button (1) or another
// (3: the right). False without a display or XTEST.
bool clickAt(int screenX, int screenY, unsigned button = 1);
// Presses and releases each key, given by keysym name ("Return", "Escape",
// "space", "a"), in turn; a chord joins names with "+" ("Shift_L+End",
// "Control_L+a"): pressed in order, released in reverse. False when a name
// is unknown.
bool pressKeys(const juce::StringArray& keysymNames);

} // namespace sonvale::vst3host
