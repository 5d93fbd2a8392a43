/*
 * Narrows the text to one byte per character, encodes the bytes as a module matrix and paints
 * every dark module as a square of whole pixels.
 */
#include "plugin/uikit/QRCodeGenerator.h"

#include "plugin/uirules/QrMatrix.h"

#include <string>

juce::Image QRCodeGenerator::generate(const juce::String& text, int size)
{
    std::string latin1;
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const auto c = p.getAndAdvance();
        if (c > 0xFF)
            return {};
        latin1 += static_cast<char>(static_cast<unsigned char>(c));
    }
    const auto matrix = sonvale::uirules::encodeQr(latin1);
    if (!matrix.has_value())
        return {};
    const auto geo = sonvale::uirules::qrGeometry(matrix->size, size);
    // The pixels start uncleared, so the white fill has to come before any module.
    juce::Image image(juce::Image::RGB, geo.side, geo.side, false);
    juce::Graphics g(image);
    g.fillAll(juce::Colours::white);
    g.setColour(juce::Colours::black);
    // At scale 4 module (0, 0) fills pixels 8 to 11 both ways.
    for (int r = 0; r < matrix->size; ++r)
        for (int c = 0; c < matrix->size; ++c)
            if (matrix->isDark(r, c))
                g.fillRect((c + 2) * geo.scale, (r + 2) * geo.scale, geo.scale, geo.scale);
    return image;
}
