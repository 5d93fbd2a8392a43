#pragma once
// A text (share link, connect link, download page) as a crisp black-on-white
// QR code image with a quiet border of 2 modules: byte mode, error
// correction M (libqrencode, plugin/uirules/QrMatrix.h).
// Thread: message.
#include <juce_graphics/juce_graphics.h>

class QRCodeGenerator {
public:
    // RGB, square, (modules + 4) * max(1, size / (modules + 4)) pixels; a
    // null image when the text has a character outside Latin-1, is empty or
    // is too long for a QR code. Never throws.
    [[nodiscard]] static juce::Image generate(const juce::String& text, int size);
};
