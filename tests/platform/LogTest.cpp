#include "platform/Log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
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

// Everything written to stderr while it runs.
std::string stderrOf(const std::function<void()>& body)
{
    std::fflush(stderr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "pipe failed";
    const int saved = dup(STDERR_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    return out;
}

TEST(Log, WithoutASystemLoggerSystemLinesGoToStderrOnce)
{
    // A bound datagram socket stands for a listening logger.
    char dir[] = "/tmp/sonvale-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log";
    const int logger = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(logger, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Row {
        std::string socketPath;
        bool present;
    };
    for (const auto& row : {Row{std::string(dir) + "/missing", false}, Row{path, true}}) {
        SCOPED_TRACE(row.socketPath);
        sonvale::log::decideSystemLogForTesting(row.socketPath.c_str());
        EXPECT_EQ(sonvale::log::systemLoggerPresent(), row.present);
        const auto err = stderrOf([] {
            sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale] SONVALE_TEST_AUTOSTART=wifi: system");
            sonvale::log::write(Level::notice, Dest::both, "[Sonvale] Bonjour: both");
            sonvale::log::write(Level::notice, Dest::standardError, "[Sonvale] EmbeddedServer: stderr");
        });
        const std::string systemLine = "[Sonvale] SONVALE_TEST_AUTOSTART=wifi: system\n";
        EXPECT_EQ(err.find(systemLine) != std::string::npos, !row.present) << err;
        EXPECT_EQ(err.find("[Sonvale] Bonjour: both\n"), err.rfind("[Sonvale] Bonjour: both\n")) << "never twice";
        EXPECT_NE(err.find("[Sonvale] Bonjour: both\n"), std::string::npos);
        EXPECT_NE(err.find("[Sonvale] EmbeddedServer: stderr\n"), std::string::npos);
    }
    close(logger);
    unlink(path.c_str());
    rmdir(dir);
}

// Debug lines (a drain's per-second counter, the steps of a stop) stay out of
// the log a DAW user reads unless SONVALE_DEBUG_LOG turns them on; notices
// and errors always go; a test capture sees every line.
TEST(Log, DebugLinesOnlyWhenTurnedOn)
{
    sonvale::log::decideSystemLogForTesting("/nonexistent/sonvale-log"); // system lines to stderr
    struct Row {
        const char* value; // nullptr: unset
        bool on;
    };
    for (const auto& row : {Row{nullptr, false}, Row{"0", false}, Row{"", false}, Row{"1", true}, Row{"true", true},
                            Row{"YES", true}}) {
        SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
        if (row.value == nullptr)
            unsetenv("SONVALE_DEBUG_LOG");
        else
            setenv("SONVALE_DEBUG_LOG", row.value, 1);
        sonvale::log::decideDebugLinesForTesting();
        EXPECT_EQ(sonvale::log::debugLinesEnabled(), row.on);
        Capture c;
        const auto err = stderrOf([] {
            sonvale::log::write(Level::debug, Dest::systemLog, "[Sonvale] drain: 50 frames/sec, listeners=1");
            sonvale::log::write(Level::debug, Dest::both, "[Sonvale] stopPipeline: begin");
            sonvale::log::write(Level::notice, Dest::systemLog, "[Sonvale] streaming on port 5000");
            sonvale::log::write(Level::error, Dest::standardError, "[Sonvale] ERROR: failed");
        });
        EXPECT_EQ(err.find("frames/sec") != std::string::npos, row.on) << err;
        EXPECT_EQ(err.find("stopPipeline: begin") != std::string::npos, row.on) << err;
        EXPECT_NE(err.find("[Sonvale] streaming on port 5000\n"), std::string::npos);
        EXPECT_NE(err.find("[Sonvale] ERROR: failed\n"), std::string::npos);
        EXPECT_EQ(c.entries().size(), 4u);
    }
    unsetenv("SONVALE_DEBUG_LOG");
    sonvale::log::decideDebugLinesForTesting();
}
