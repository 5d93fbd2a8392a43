#pragma once
// Grabs what the X server shows inside a top-level window (child windows
// included, such as a plug-in editor embedded by XEmbed) as an image.
#include <juce_gui_basics/juce_gui_basics.h>

namespace sonvale::vst3host {

// A bare X server (Xvfb without a window manager) has not yet defined the
// window-manager atoms that JUCE looks up "only if they exist"; JUCE then
// sets properties with atom 0 and Xlib aborts the process. Defining them up
// front (on a connection kept open, so the server keeps them) avoids that.
// Returns false when there is no display to open.
bool defineWindowManagerAtoms();

// Returns an invalid image when there is no display or the window is not viewable.
juce::Image grabWindow(juce::Component& topLevel);

} // namespace sonvale::vst3host
