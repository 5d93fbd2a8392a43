/*
 * Prepares a bare X server for JUCE windows and captures such a window from the screen. The atom
 * setup is meant to run before JUCE looks the atoms up, and its connection stays open for the life
 * of the process. A grab instead uses a short-lived connection of its own, finds the window's
 * place on the root window, and copies that rectangle pixel by pixel into a JUCE image.
 */
#include "X11Screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace sonvale::vst3host {
namespace {

// Counts the zero bits below a channel mask: 0xff00 gives 8. The test for zero keeps an empty mask
// from looping forever and yields 0.
int shiftOf(unsigned long mask)
{
    int s = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++s;
    }
    return s;
}

} // namespace

bool defineWindowManagerAtoms()
{
    // Opened on the first call only. A failed open is remembered too, so later calls return false
    // without trying again.
    static Display* keeper = XOpenDisplay(nullptr);
    if (keeper == nullptr)
        return false;
    const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
        "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
        "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_WIN_HINTS", "KWM_WIN_DECORATION",
        "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
        "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE", "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MOVE",
        "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE",
        "_NET_WM_ICON", "_NET_WM_PID", "_NET_ACTIVE_WINDOW", "_XEMBED", "_XEMBED_INFO", "XdndAware" };
    // False for only_if_exists makes the server create a missing atom; an existing one is just
    // looked up, so repeated calls do no harm.
    for (const char* name : names)
        XInternAtom(keeper, name, False);
    XSync(keeper, False);
    return true;
}

juce::Image grabWindow(juce::Component& topLevel)
{
    auto* peer = topLevel.getPeer();
    if (peer == nullptr)
        return {};
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return {};

    juce::Image out;
    // Window ids are server-wide, so the peer's handle also works on this separate connection.
    const auto window = reinterpret_cast<::Window>(peer->getNativeHandle());
    XWindowAttributes attributes {};
    if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable) {
        // Read from the root window so embedded child windows come along.
        const ::Window root = DefaultRootWindow(display);
        int x = 0, y = 0;
        ::Window child {};
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame, so the window's origin is translated to root coordinates.
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        if (XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
            const int rs = shiftOf(image->red_mask), gs = shiftOf(image->green_mask), bs = shiftOf(image->blue_mask);
            out = juce::Image(juce::Image::RGB, attributes.width, attributes.height, false);
            juce::Image::BitmapData pixels(out, juce::Image::BitmapData::writeOnly);
            for (int py = 0; py < attributes.height; ++py)
                for (int px = 0; px < attributes.width; ++px) {
                    const unsigned long p = XGetPixel(image, px, py);
                    // With masks 0xff0000, 0xff00 and 0xff, a pixel of 0x336699 splits into red
                    // 0x33, green 0x66 and blue 0x99.
                    pixels.setPixelColour(px, py,
                        juce::Colour(static_cast<juce::uint8>((p & image->red_mask) >> rs),
                            static_cast<juce::uint8>((p & image->green_mask) >> gs),
                            static_cast<juce::uint8>((p & image->blue_mask) >> bs)));
                }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return out;
}

} // namespace sonvale::vst3host
