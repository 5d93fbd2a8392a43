#include "platform/Log.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using sonvale::log::Capture;
using sonvale::log::Dest;
using sonvale::log::Level;

TEST(Log, CaptureSeesOnlyLinesWrittenWhileAlive)
{
    sonvale::log::write(Level::info, Dest::systemLog, "[Sonvale] before");
    Capture outer;
    sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] %s=%d", "value", 7);
    {
        Capture inner;
        sonvale::log::write(Level::debug, Dest::systemLog, "[Sonvale] inner");
        EXPECT_EQ(inner.entries().size(), 1u);
    }
    sonvale::log::write(Level::debug, Dest::systemLog, "[Sonvale] after");

    auto e = outer.entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].line, "[Sonvale] value=7");
    EXPECT_EQ(e[0].level, Level::error);
    EXPECT_FALSE(outer.contains("before"));
}

TEST(Log, LongFormattedLineIsNotTruncated)
{
    Capture c;
    std::string big(2000, 'x');
    sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] %s!", big.c_str());
    ASSERT_EQ(c.entries().size(), 1u);
    EXPECT_EQ(c.entries()[0].line, "[Sonvale] " + big + "!");
}

TEST(Log, ConcurrentWritersLoseNoLine)
{
    Capture c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i)
                sonvale::log::writef(Level::debug, Dest::systemLog, "[Sonvale] t%d", t);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(c.entries().size(), 1000u);
}
