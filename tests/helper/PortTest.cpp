/*
 * Checks isValidPort on both sides of its limits, 1024 and 65535, and at the extremes of a signed
 * 64-bit number.
 */
#include "helper/Port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(Port, Range)
{
    // -64512 is 1024 modulo 65536, so a check made after narrowing to 16 bits would accept it.
    const struct {
        std::int64_t port;
        bool valid;
    } cases[] = {
        {1023, false}, {1024, true}, {8080, true}, {65535, true}, {65536, false}, {0, false}, {-1, false},
        {std::numeric_limits<std::int64_t>::min(), false}, {std::numeric_limits<std::int64_t>::max(), false},
        {-64512, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sonvale::helper::isValidPort(c.port), c.valid) << c.port;
}

} // namespace
