/*
 * Synthesises mouse and keyboard input through XTEST. Both public functions open their own
 * connection to the default display, queue fake events on it, wait for the server to process them
 * and close it again, so no connection outlives a call. Without a display or the extension they
 * return false before sending anything.
 */
#include "X11Input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace sonvale::vst3host {
namespace {

Display* openWithXTest()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (XTestQueryExtension(display, &event, &error, &major, &minor) == 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    return display;
}

} // namespace

bool clickAt(int screenX, int screenY, unsigned button)
{
    Display* display = openWithXTest();
    if (display == nullptr)
        return false;
    // Screen -1 means the screen the pointer is already on. The move must come first, because the
    // button events act at the current pointer position.
    XTestFakeMotionEvent(display, -1, screenX, screenY, CurrentTime);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

bool pressKeys(const juce::StringArray& keysymNames)
{
    Display* display = openWithXTest();
    if (display == nullptr)
        return false;
    bool ok = true;
    for (const auto& name : keysymNames) {
        const auto parts = juce::StringArray::fromTokens(name, "+", "");
        // The whole chord is resolved before any of its keys goes down, so an unknown name cannot
        // leave a modifier held. Chords before it have already been sent; those after it are
        // skipped.
        std::vector<KeyCode> chord;
        for (const auto& part : parts) {
            const KeySym symbol = XStringToKeysym(part.toRawUTF8());
            const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
            if (code == 0) {
                ok = false;
                break;
            }
            chord.push_back(code);
        }
        if (!ok)
            break;
        for (const auto code : chord)
            XTestFakeKeyEvent(display, code, True, CurrentTime);
        for (auto k = chord.rbegin(); k != chord.rend(); ++k)
            XTestFakeKeyEvent(display, *k, False, CurrentTime);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return ok;
}

} // namespace sonvale::vst3host
