// ws:// and wss:// URLs as the client dials them.
#include "core/websocket/Url.h"

#include <gtest/gtest.h>

using rtc::impl::parseWsUrl;

TEST(WsUrl, ParsesWhatTheClientDials)
{
    struct Case {
        const char* url;
        bool secure;
        const char* host;
        uint16_t port;
        const char* target;
        const char* hostHeader;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:5000/ws", false, "127.0.0.1", 5000, "/ws", "127.0.0.1:5000"},
        {"wss://relay.example/ws/v1", true, "relay.example", 443, "/ws/v1", "relay.example"},
        {"wss://relay.example:443", true, "relay.example", 443, "/", "relay.example"},
        {"ws://host:80?x=1", false, "host", 80, "/?x=1", "host"},
        {"ws://[::1]:8080/a#frag", false, "::1", 8080, "/a", "[::1]:8080"},
        {"ws://[fe80::1]", false, "fe80::1", 80, "/", "[fe80::1]"},
    };
    for (const auto& c : cases) {
        const auto u = parseWsUrl(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->secure, c.secure) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
        EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
    }
    for (const char* bad : {"", "http://host/", "ws://", "ws://:80/", "ws://host:0/", "ws://host:65536/",
                            "ws://host:12a/", "ws://[::1/", "ws://[::1]x/", "ws://user:pw@host/"})
        EXPECT_FALSE(parseWsUrl(bad)) << bad;
}
