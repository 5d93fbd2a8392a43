#pragma once
// Large inputs from small ones, so that a fuzzer's mutations reach the
// sizes where time goes wrong (a parser that copies the value read so far
// for each reference takes minutes only at megabytes). An input
//   "AMP!" COUNT HEAD 0xFF UNIT 0xFF TAIL
// stands for HEAD, UNIT repeated (COUNT + 1) * 1024 times, TAIL, cut to at
// most `cap` bytes; any other input for itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

inline std::optional<std::string> amplified(const std::uint8_t* data, std::size_t size, std::size_t cap)
{
    if (size < 5 || std::memcmp(data, "AMP!", 4) != 0)
        return std::nullopt;
    const std::size_t count = (static_cast<std::size_t>(data[4]) + 1) * 1024;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
    const auto first = rest.find('\xFF');
    const auto second = first == std::string_view::npos ? first : rest.find('\xFF', first + 1);
    if (second == std::string_view::npos)
        return std::string(rest.substr(0, cap));
    const auto head = rest.substr(0, first), unit = rest.substr(first + 1, second - first - 1),
               tail = rest.substr(second + 1);
    std::string out(head.substr(0, cap));
    for (std::size_t i = 0; i < count && !unit.empty() && out.size() + unit.size() <= cap; ++i)
        out += unit;
    out += tail.substr(0, cap - std::min(cap, out.size()));
    return out;
}
