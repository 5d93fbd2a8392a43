// What one phone may cost the server: the message bucket (32 at once, then 16
// a second) and the send-queue limit, with an injected clock.
#include "core/lan/PeerLimits.h"

#include <gtest/gtest.h>

namespace sonvale::server {
namespace {

constexpr std::int64_t kMs = 1000000;

// Messages allowed out of `count` sent at `atNs`, one after another.
int allowed(MessageRate& rate, int count, std::int64_t atNs)
{
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += rate.allow(atNs) ? 1 : 0;
    return n;
}

TEST(MessageRate, BurstThenSixteenASecond)
{
    MessageRate rate;
    const std::int64_t t0 = 5000 * kMs;
    EXPECT_EQ(allowed(rate, 40, t0), 32);
    // A refused message takes nothing: the refill is not spent on it.
    EXPECT_EQ(allowed(rate, 10, t0 + 500 * kMs), 8);
    EXPECT_EQ(allowed(rate, 1, t0 + 562 * kMs), 0);
    EXPECT_EQ(allowed(rate, 1, t0 + 563 * kMs), 1);
    // Idle time fills the bucket up to the burst, never beyond.
    EXPECT_EQ(allowed(rate, 100, t0 + 60000 * kMs), 32);
}

TEST(MessageRate, APhoneAtSixteenASecondIsNeverRefused)
{
    MessageRate rate;
    std::int64_t now = 1000 * kMs;
    for (int i = 0; i < 16 * 60; ++i, now += 1000 * kMs / 16)
        ASSERT_TRUE(rate.allow(now)) << i;
    // A clock that does not move (or steps back) adds nothing.
    MessageRate still;
    EXPECT_EQ(allowed(still, 32, now), 32);
    EXPECT_EQ(allowed(still, 1, now - 1000 * kMs), 0);
}

TEST(OutgoingLimit, AudioCapPlusHeadroom)
{
    EXPECT_EQ(outgoingLimit(262144), 262144u + kOutgoingHeadroomBytes);
    EXPECT_EQ(outgoingLimit(8388608), 8388608u + kOutgoingHeadroomBytes);
}

} // namespace
} // namespace sonvale::server
