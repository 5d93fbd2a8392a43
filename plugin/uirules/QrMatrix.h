#pragma once
// QR symbols through libqrencode: byte mode, error-correction level M, and
// the image geometry with a quiet border of 2 modules. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sonvale::uirules {

struct QrMatrix {
    int size = 0;                 // modules per side, without a quiet zone
    std::vector<std::uint8_t> dark; // size * size, row by row, 1 = dark

    [[nodiscard]] bool isDark(int row, int col) const { return dark[static_cast<std::size_t>(row * size + col)] != 0; }
};

// The symbol of `bytes` (taken as they are: callers pass Latin-1); none when
// the data is empty or too long for any QR version.
[[nodiscard]] std::optional<QrMatrix> encodeQr(std::string_view bytes);

struct QrGeometry {
    int scale = 1; // pixels per module
    int side = 0;  // image side in pixels: (modules + 4) * scale
};

// scale = max(1, requested / (modules + 4)): the image may come out larger
// than requested, never with a module of a fraction of a pixel.
[[nodiscard]] QrGeometry qrGeometry(int modules, int requestedSize);

} // namespace sonvale::uirules
