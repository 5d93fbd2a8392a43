/*
 * Copies libqrencode's symbol into a matrix of its own, so the library's memory can be freed on
 * return, and works out a whole-pixel image size for it.
 */
#include "plugin/uirules/QrMatrix.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace sonvale::uirules {

std::optional<QrMatrix> encodeQr(std::string_view bytes)
{
    if (bytes.empty())
        return std::nullopt;
    // encodeData is the byte-mode encoder (the 8-bit one stops at a NUL).
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    // The library returns null when the data does not fit a symbol.
    if (code == nullptr || code->width <= 0)
        return std::nullopt;
    QrMatrix m;
    m.size = code->width;
    m.dark.resize(static_cast<std::size_t>(m.size) * static_cast<std::size_t>(m.size));
    for (std::size_t i = 0; i < m.dark.size(); ++i)
        m.dark[i] = (code->data[i] & 1) != 0 ? 1 : 0; // bit 0: dark module
    return m;
}

QrGeometry qrGeometry(int modules, int requestedSize)
{
    QrGeometry g;
    const int withBorder = std::max(1, modules + 4);
    // 21 modules make 25 with the border; a request of 180 gives scale 7 and side 175, a request
    // of 20 gives scale 1 and side 25.
    g.scale = std::max(1, requestedSize / withBorder);
    g.side = withBorder * g.scale;
    return g;
}

} // namespace sonvale::uirules
