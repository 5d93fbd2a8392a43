// The relay health record: bounded events and error text, snapshots, and the
// two texts made from the last error.
#include "plugin/relay/RelayHealth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace sonvale::relayhealth;

TEST(RelayHealth, KeepsTheMostRecentEventsOldestFirst)
{
    Health health;
    {
        // push() is called with the record's mutex held by the caller, while snapshot() is called
        // without it. The block therefore ends before the snapshot is taken.
        std::lock_guard lock(health.mutex);
        for (int i = 0; i < 30; ++i)
            health.push("event " + std::to_string(i));
    }
    const Snapshot s = health.snapshot();
    ASSERT_EQ(s.events.size(), kMaxEvents);
    // Of the 30 events, 0 to 5 have been pushed out, so the record holds 24 and starts at event 6.
    EXPECT_EQ(s.events.front().text, "event 6");
    EXPECT_EQ(s.events.back().text, "event 29");
    EXPECT_GT(s.events.front().atMs, 1600000000000); // Unix ms
}

TEST(RelayHealth, NoteErrorKeeps160BytesAndPushesThem)
{
    Health health;
    const std::string text(500, 'e');
    health.noteError(text);
    const Snapshot s = health.snapshot();
    EXPECT_EQ(s.lastError, std::string(160, 'e'));
    EXPECT_GT(s.lastErrorAtMs, 1600000000000);
    ASSERT_EQ(s.events.size(), 1u);
    // The prefix comes on top of the 160 kept bytes, so the event's text is 167 bytes long.
    EXPECT_EQ(s.events[0].text, "error: " + std::string(160, 'e'));

    // A shorter error replaces the earlier one completely; nothing of the longer text stays behind
    // it.
    health.noteError("socket: TLS handshake failed");
    EXPECT_EQ(health.snapshot().lastError, "socket: TLS handshake failed");
}

// Regression: a cut inside a multi-byte character left text that the JSON
// dump of the connection check refused with an exception.
TEST(RelayHealth, TheCutNeverSplitsAUtf8Sequence)
{
    const std::string euro = "\xe2\x82\xac";
    const std::string emoji = "\xf0\x9f\x8e\xa7";
    struct Case {
        std::string text;
        std::size_t keptBytes;
    };
    // A character is kept only if it ends by byte 160. After 158 letters the three-byte sign would
    // end at 161, so the cut falls back to 158; after 157 it ends at exactly 160 and stays. The
    // four-byte one needs 156 letters before it.
    const std::vector<Case> cases = {
        {std::string(159, 'a') + "\xc3\xa9" + "tail", 159},
        {std::string(158, 'a') + euro + "tail", 158},
        {std::string(157, 'a') + euro + "tail", 160},
        {std::string(157, 'a') + emoji + "tail", 157},
        {std::string(156, 'a') + emoji + "tail", 160},
        {std::string(160, 'a') + euro, 160},
        // Not UTF-8 to begin with: the plain cut.
        {std::string(150, 'a') + std::string(20, '\x80'), 160},
    };
    for (const auto& c : cases) {
        Health health;
        health.noteError(c.text);
        const std::string kept = health.snapshot().lastError;
        EXPECT_EQ(kept, c.text.substr(0, c.keptBytes));
        // The last case is made of bare continuation bytes, which the JSON dump rejects wherever
        // they are cut, so only its length is checked.
        if (c.text.find('\x80') == std::string::npos || c.text.find("\xe2") != std::string::npos) {
            EXPECT_NO_THROW((void)nlohmann::json(kept).dump()) << c.keptBytes;
        }
    }
    // Two bytes cannot hold the three-byte sign, so the result is empty rather than a fragment.
    EXPECT_EQ(utf8Prefix(euro, 2), "");
    EXPECT_EQ(utf8Prefix(euro, 3), euro);
    EXPECT_EQ(utf8Prefix("", 0), "");
}

TEST(RelayHealth, FreshAndResetSnapshots)
{
    Health health;
    // Ages and durations are -1 while nothing has been measured, which keeps them apart from a
    // real 0 ms. Counters and the error time start at 0.
    auto expectFresh = [](const Snapshot& s) {
        EXPECT_EQ(s.msSinceSend, -1);
        EXPECT_EQ(s.lastHandshakeMs, -1);
        EXPECT_EQ(s.msSinceMessage, -1);
        EXPECT_EQ(s.framesSent, 0u);
        EXPECT_EQ(s.bytesSent, 0u);
        EXPECT_EQ(s.framesSkipped, 0u);
        EXPECT_EQ(s.lastQueuedBytes, 0u);
        EXPECT_EQ(s.connectionsLost, 0);
        EXPECT_EQ(s.lastError, "");
        EXPECT_EQ(s.lastErrorAtMs, 0);
        EXPECT_TRUE(s.events.empty());
    };
    expectFresh(health.snapshot());
    {
        std::lock_guard lock(health.mutex);
        health.framesSent = 10;
        health.bytesSent = 5000;
        health.framesSkipped = 2;
        health.lastQueuedBytes = 900;
        health.lastSendMs = 1000;
        health.lastMessageMs = 400;
        health.lastHandshakeMs = 35;
        health.helloSentMs = 7;
        health.connectionsLost = 3;
        health.push("start: remote");
    }
    // Called after the block has released the mutex, as noteError() is used without the caller's
    // lock.
    health.noteError("relay: CAPACITY");
    // A fixed clock makes the ages exact: 1250 - 1000 = 250 ms since the send and 1250 - 400 = 850
    // ms since the message. The handshake time is already a duration and passes through unchanged.
    const Snapshot s = health.snapshotAt(1250);
    EXPECT_EQ(s.framesSent, 10u);
    EXPECT_EQ(s.bytesSent, 5000u);
    EXPECT_EQ(s.framesSkipped, 2u);
    EXPECT_EQ(s.lastQueuedBytes, 900u);
    EXPECT_EQ(s.msSinceSend, 250);
    EXPECT_EQ(s.msSinceMessage, 850);
    EXPECT_EQ(s.lastHandshakeMs, 35);
    EXPECT_EQ(s.connectionsLost, 3);
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[1].text, "error: relay: CAPACITY");

    health.reset();
    expectFresh(health.snapshot());
    // helloSentMs is read from the record itself, so this needs the lock. It is taken only after
    // the last snapshot() call.
    std::lock_guard lock(health.mutex);
    EXPECT_EQ(health.helloSentMs, -1);
}

TEST(RelayHealth, ConnectFailReasonTable)
{
    // A "relay: " prefix decides by itself, even with nothing after it. The socket texts are
    // matched with their case, so "tls" in small letters is "other". A TLS failure that also
    // mentions a closed connection still counts as "tls".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no_answer"},
        {"relay: CAPACITY", "relay_error"},
        {"relay: ", "relay_error"},
        {"socket: TLS handshake failed: connection closed", "tls"},
        {"socket: Proxy refused: HTTP/1.1 407", "proxy"},
        {"socket: Resolution failed for relay.example", "resolve"},
        {"socket: Connection timed out", "timeout"},
        {"socket: TCP connection refused", "tcp"},
        {"socket: WebSocket upgrade failed", "websocket"},
        {"gave up reconnecting", "closed"},
        {"socket: connection closed", "closed"},
        {"socket: tls lower case", "other"},
        {"socket: something else", "other"},
    };
    for (const auto& [text, reason] : cases)
        EXPECT_EQ(connectFailReason(text), reason) << text;
}

TEST(RelayHealth, UnreachableDetailTable)
{
    // The "socket: " prefix is dropped only at the very start and only in this spelling. Then each
    // byte outside printable ASCII becomes one "?", which gives two for the two-byte letter, and
    // the text ends at 80 bytes. If nothing is left, the fixed "no answer" text stands in.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"socket: TCP connection refused", "TCP connection refused"},
        {"", "no answer in 15 s"},
        {"socket: ", "no answer in 15 s"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {"relay:\tCAPACITY", "relay:?CAPACITY"},
        {"caf\xc3\xa9", "caf??"},
        {"Socket: kept", "Socket: kept"},
        {"\nsocket: x", "?socket: x"},
    };
    for (const auto& [text, detail] : cases)
        EXPECT_EQ(unreachableDetail(text), detail) << text;
}

TEST(RelayHealth, WritersAndReadersOnManyThreads)
{
    Health health;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&health] {
            for (int i = 0; i < 2000; ++i) {
                // Both counters change under one lock, so a reader can never see a frame without
                // its 100 bytes. The snapshot check below relies on this.
                std::lock_guard lock(health.mutex);
                ++health.framesSent;
                health.bytesSent += 100;
            }
        });
    // A single thread writes the errors, so the last one is certain to be number 199 however the
    // threads interleave.
    threads.emplace_back([&health] {
        for (int i = 0; i < 200; ++i)
            health.noteError("socket: closed " + std::to_string(i));
    });
    threads.emplace_back([&health] {
        for (int i = 0; i < 500; ++i) {
            const Snapshot s = health.snapshot();
            EXPECT_EQ(s.bytesSent, s.framesSent * 100);
            EXPECT_LE(s.events.size(), kMaxEvents);
        }
    });
    for (auto& t : threads)
        t.join();
    const Snapshot s = health.snapshot();
    // Three writers with 2000 rounds each make 6000; a lost update would leave fewer.
    EXPECT_EQ(s.framesSent, 6000u);
    EXPECT_EQ(s.lastError, "socket: closed 199");
}
