/*
 * Drives a token bucket with invented nanosecond times, so no test sleeps or depends on a real
 * clock. The bucket starts full at 32, earns 16 tokens a second and pays one for each allowed
 * call. The tests also read and set its two fields directly, since a refused call changes them
 * too.
 */
#include "helper/RateLimiter.h"

#include <gtest/gtest.h>

namespace {

using sonvale::helper::RateLimiter;

constexpr std::uint64_t kSecond = 1000000000ull;
// Divides exactly (62,500,000 ns), and halves of a token are exact in a double, so the tests can
// compare token counts with ==.
constexpr std::uint64_t kSixteenth = kSecond / 16; // 62.5 ms: one token

TEST(RateLimiter, StartsFull)
{
    const RateLimiter limiter;
    EXPECT_EQ(limiter.tokens, 32.0);
    EXPECT_EQ(limiter.lastNs, 0u);
}

TEST(RateLimiter, BurstOfThirtyTwoThenOneTokenPerSixteenthOfASecond)
{
    RateLimiter limiter;
    const std::uint64_t t = 5 * kSecond;
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(limiter.allow(t)) << i;
    EXPECT_FALSE(limiter.allow(t));
    EXPECT_TRUE(limiter.allow(t + kSixteenth));
    EXPECT_FALSE(limiter.allow(t + kSixteenth));
}

TEST(RateLimiter, FirstCallNeverRefills)
{
    // Emptied by hand: counted from a lastNs of 0, the 1000 seconds would fill the bucket and the
    // call would pass.
    RateLimiter limiter;
    limiter.tokens = 0.0;
    EXPECT_FALSE(limiter.allow(1000 * kSecond));
    EXPECT_EQ(limiter.lastNs, 1000 * kSecond);
}

TEST(RateLimiter, IdleMinuteLeavesThirtyOneTokens)
{
    RateLimiter limiter;
    const std::uint64_t t = 7 * kSecond;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(limiter.allow(t));
    // 22 tokens are left and a minute earns 960, but the bucket caps at 32 before this call takes
    // one.
    EXPECT_TRUE(limiter.allow(t + 60 * kSecond));
    EXPECT_EQ(limiter.tokens, 31.0);
    EXPECT_EQ(limiter.lastNs, t + 60 * kSecond);
}

TEST(RateLimiter, RefusedCallKeepsItsRefill)
{
    RateLimiter limiter;
    const std::uint64_t t = kSecond;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(limiter.allow(t));
    EXPECT_FALSE(limiter.allow(t + kSixteenth / 2)); // half a token earned
    EXPECT_EQ(limiter.tokens, 0.5);
    // The second half-token joins the 0.5 kept from the refused call. Had that been lost, only 0.5
    // would be there and this would fail.
    EXPECT_TRUE(limiter.allow(t + kSixteenth));
}

TEST(RateLimiter, ClockGoingBackRefillsNothingButBecomesTheReference)
{
    RateLimiter limiter;
    const std::uint64_t t = 10 * kSecond;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(limiter.allow(t));
    EXPECT_FALSE(limiter.allow(t - kSecond));
    EXPECT_EQ(limiter.lastNs, t - kSecond);
    // Refills from the earlier reference, not from t.
    EXPECT_TRUE(limiter.allow(t - kSecond + kSixteenth));
}

TEST(RateLimiter, SustainedSixteenPerSecond)
{
    RateLimiter limiter;
    std::uint64_t t = kSecond;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(limiter.allow(t));
    int allowed = 0;
    for (int i = 0; i < 320; ++i) { // 10 s at 32 calls per second
        // Each step earns half a token from an empty bucket, so every second call passes: 320 / 2
        // = 160.
        t += kSecond / 32;
        allowed += limiter.allow(t) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 160);
}

} // namespace
