// Proxy choice: the text parsers, every bypass rule, and how the system
// setting and the environment combine.
#include "plugin/net/SystemProxy.h"
#include "tests/plugin/net/ProxyEnvironment.h"

#include <gtest/gtest.h>

using namespace sonvale::sysproxy;
using sonvale::platform::SystemProxyValues;

namespace {

// Turns a result into text so that tables can compare strings, with "none" for no proxy. IPv6
// brackets are not put back, so [::1]:3128 shows as ::1:3128.
std::string show(const std::optional<HostPort>& p) { return p ? p->host + ":" + std::to_string(p->port) : "none"; }

} // namespace

TEST(SystemProxy, ParseHostPortTable)
{
    // defaultPort applies when the text names no port, whatever its scheme.
    struct Case {
        const char* text;
        std::uint16_t defaultPort;
        const char* expected;
    };
    // Outer white space, an http or https scheme in either case and a path are cut off. Other
    // schemes and user information refuse the whole text. IPv6 needs closed brackets with nothing
    // but a port after them. Ports run from 1 to 65535; 008080 is refused although its value would
    // fit, and a bare colon takes the default, so "proxy.example:" with 3128 gives port 3128. A
    // default of 0 cannot fill in a missing port.
    const Case cases[] = {
        {"proxy.example", 80, "proxy.example:80"},
        {"  proxy.example:3128 \r\n", 80, "proxy.example:3128"},
        {"http://proxy.example:8080/", 80, "proxy.example:8080"},
        {"HTTPS://proxy.example:8443/path", 80, "proxy.example:8443"},
        {"HtTp://proxy.example", 80, "proxy.example:80"},
        {"socks5://proxy.example:1080", 80, "none"},
        {"ftp://proxy.example:21", 80, "none"},
        {"user@proxy.example:3128", 80, "none"},
        {"http://user:pw@proxy.example:3128", 80, "none"},
        {"[::1]:3128", 80, "::1:3128"},
        {"[fd00::2]", 80, "fd00::2:80"},
        {"[fd00::2]x", 80, "none"},
        {"[fd00::2", 80, "none"},
        {"fd00::2:3128", 80, "none"},
        {"proxy.example:0", 80, "none"},
        {"proxy.example:65535", 80, "proxy.example:65535"},
        {"proxy.example:65536", 80, "none"},
        {"proxy.example:008080", 80, "none"},
        {"proxy.example:80a", 80, "none"},
        {"proxy.example:", 3128, "proxy.example:3128"},
        {"proxy.example", 0, "none"},
        {":3128", 80, "none"},
        {"prox y:3128", 80, "none"},
        {"", 80, "none"},
        {" \t ", 80, "none"},
    };
    // The input is printed on failure, because the line number is the same for each row.
    for (const auto& c : cases)
        EXPECT_EQ(show(parseHostPort(c.text, c.defaultPort)), c.expected) << c.text;
}

TEST(SystemProxy, BypassRulesTable)
{
    // expected is true when the host must be reached directly, without a proxy.
    struct Case {
        const char* host;
        std::vector<std::string> bypass;
        bool expected;
    };
    const std::vector<Case> cases = {
        // Loopback and the empty host never go through a proxy.
        {"", {}, true},
        {"localhost", {}, true},
        {"LocalHost", {}, true},
        {"::1", {}, true},
        {"[::1]", {}, true},
        {"127.0.0.1", {}, true},
        {"127.200.3.4", {}, true},
        {"128.0.0.1", {}, false},
        {"relay.example.com", {}, false},
        // Empty entries, "*", "<local>", "*.local".
        {"relay.example.com", {""}, false},
        {"relay.example.com", {"*"}, true},
        {"10.1.2.3", {"*"}, true},
        {"printer", {"<local>"}, true},
        {"relay.example.com", {"<local>"}, false},
        {"studio.local", {"*.local"}, true},
        {"a.local", {"*.local"}, true},
        {".local", {"*.local"}, false},
        {"studio.localx", {"*.local"}, false},
        // CIDR rules apply to dotted IPv4 hosts only.
        {"10.1.2.3", {"10.0.0.0/8"}, true},
        {"11.1.2.3", {"10.0.0.0/8"}, false},
        {"ten.example", {"10.0.0.0/8"}, false},
        {"10.1.2.3", {"10.0.0.0/33"}, false},
        {"10.1.2.3", {"0.0.0.0/0"}, true},
        {"203.0.113.9", {"10.0.0.0/0"}, true},
        {"192.168.1.77", {"192.168.1.64/26"}, true},
        {"192.168.1.128", {"192.168.1.64/26"}, false},
        {"10.1.2.3", {"10.0.0.0/"}, false},
        {"10.1.2.3", {"10.0.0/8"}, false},
        {"10.1.2.3", {"10.0.0.0/x8"}, false},
        {"10.1.2.3", {"10.1.2.3/32"}, true},
        // Suffix rules.
        {"example.com", {".example.com"}, true},
        {"a.b.example.com", {".example.com"}, true},
        {"badexample.com", {".example.com"}, false},
        {"example.com", {"example.com"}, true},
        {"relay.example.com", {"example.com"}, true},
        {"notexample.com", {"example.com"}, false},
        {"example.com.evil", {"example.com"}, false},
        {"relay.EXAMPLE.com", {"Example.COM"}, true},
        // Wildcards, and "*." that also covers the bare domain.
        {"example.com", {"*.example.com"}, true},
        {"a.example.com", {"*.example.com"}, true},
        {"a.b.example.com", {"*.example.com"}, true},
        {"badexample.com", {"*.example.com"}, false},
        {"relay-7.example.com", {"relay-*.example.com"}, true},
        {"relay.example.com", {"relay-*.example.com"}, false},
        {"192.168.0.5", {"192.168.*"}, true},
        {"abc", {"a*c"}, true},
        {"ac", {"a*c"}, true},
        {"ab", {"a*c"}, false},
        // An entry's port is ignored; an entry that is not a port is kept.
        {"relay.example.com", {"relay.example.com:443"}, true},
        {"relay.example.com", {"relay.example.com:"}, false},
        {"relay.example.com", {"relay.example.com:44x"}, false},
        {"fd00::2", {"fd00::2"}, true},
        // The first match wins; later entries are not needed.
        {"relay.example.com", {"other.example", "*.example.com"}, true},
    };
    for (const auto& c : cases) {
        // Each entry is put in brackets so that a failure message shows an empty entry as [] and
        // keeps it apart from an empty list.
        std::string list;
        for (const auto& e : c.bypass)
            list += "[" + e + "]";
        EXPECT_EQ(bypassed(c.host, c.bypass), c.expected) << c.host << " with " << list;
    }
}

TEST(SystemProxy, SplitBypassCutsAtSeparatorsAndDropsEmptyPieces)
{
    // Commas, semicolons and white space all separate, in any mix and number. The two semicolons
    // in a row and the comma at the end must not produce empty entries.
    EXPECT_EQ(splitBypass(" a.example,b.example;;c.example\t\n\v\f\rd.example ,"),
              (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
    EXPECT_TRUE(splitBypass("").empty());
    EXPECT_TRUE(splitBypass(" ,; ").empty());
}

TEST(SystemProxy, HostOfUrlTable)
{
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"wss://Relay.Example.COM/ws", "relay.example.com"},
        {"https://user:pw@Relay.Example.com:8443/path?x#y", "relay.example.com"},
        {"https://a@b@Host.example/", "host.example"},
        {"wss://relay.example.com?x=1", "relay.example.com"},
        {"wss://relay.example.com#frag", "relay.example.com"},
        {"https://[FD00::2]:443/", "fd00::2"},
        {"https://[fd00::2/", ""},
        {"relay.example.com/ws", ""},
        {"https://", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostOfUrl(c.url), c.host) << c.url;
}

TEST(SystemProxy, ParseIpv4Table)
{
    // The first part lands in the highest byte: 10, 1, 2, 3 become 0a, 01, 02, 03. CIDR matching
    // needs this order, because the prefix counts from the top bit.
    EXPECT_EQ(parseIpv4("10.1.2.3"), 0x0a010203u);
    EXPECT_EQ(parseIpv4("255.255.255.255"), 0xffffffffu);
    // Exactly four parts are needed, none empty and none above 255. 0004 is refused for its length
    // though its value is 4, and a trailing space is not trimmed.
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.0004", "a.b.c.d", "1.2.3.4 ", "", "..."})
        EXPECT_FALSE(parseIpv4(bad).has_value()) << bad;
}

TEST(SystemProxy, WindowsListTakesTheFirstEntryOfEachKind)
{
    // Both semicolons and spaces separate entries. An entry without a kind goes to all, and the
    // second https entry does not replace the first.
    const auto list = parseWindowsList("http=web.proxy:8080;https=secure.proxy:8443 https=second:1 all.proxy:3128");
    EXPECT_EQ(show(list.http), "web.proxy:8080");
    EXPECT_EQ(show(list.https), "secure.proxy:8443");
    EXPECT_EQ(show(list.all), "all.proxy:3128");
    // The kind before the equals sign is matched without regard to case.
    EXPECT_EQ(show(parseWindowsList("HTTPS=h:1").https), "h:1");
}

TEST(SystemProxy, ChooseNeedsAUsableProxyAndAHostThatIsNotBypassed)
{
    EXPECT_EQ(show(choose({HostPort{"p", 8080}, {}}, "relay.example.com")), "p:8080");
    // Port 0, an empty host and a missing proxy all lead to a direct connection, even though the
    // bypass list is empty.
    EXPECT_EQ(show(choose({HostPort{"p", 0}, {}}, "relay.example.com")), "none");
    EXPECT_EQ(show(choose({HostPort{"", 8080}, {}}, "relay.example.com")), "none");
    EXPECT_EQ(show(choose({std::nullopt, {}}, "relay.example.com")), "none");
    // The proxy is the same usable one as in the first check, so only the bypass entry turns the
    // result to none.
    EXPECT_EQ(show(choose({HostPort{"p", 8080}, {"*.example.com"}}, "relay.example.com")), "none");
}

TEST(SystemProxy, EnvironmentFallback)
{
    // env is set in the order given. An empty value is not the same row as a missing one: it
    // checks that the upper-case name, when set but empty, gives way to the lower-case one.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        const char* host;
        const char* expected;
    };
    // A proxy without a port gets 80 here. Upper-case names win over lower-case ones unless they
    // are empty. In the NO_PROXY row the space after the comma is dropped and .example.com matches
    // relay.example.com as a suffix. The loopback row has no bypass list at all and is still
    // direct.
    const std::vector<Case> cases = {
        {"nothing set", {}, "relay.example.com", "none"},
        {"host without port", {{"HTTPS_PROXY", "proxy.example"}}, "relay.example.com", "proxy.example:80"},
        {"lower-case when upper is empty",
         {{"HTTPS_PROXY", ""}, {"https_proxy", "low.example:3128"}},
         "relay.example.com",
         "low.example:3128"},
        {"upper wins", {{"HTTPS_PROXY", "up.example:1"}, {"https_proxy", "low.example:2"}}, "relay.example.com",
         "up.example:1"},
        {"user information refused", {{"HTTPS_PROXY", "http://me:pw@proxy.example:3128"}}, "relay.example.com", "none"},
        {"other scheme refused", {{"HTTPS_PROXY", "socks5://proxy.example:1080"}}, "relay.example.com", "none"},
        {"NO_PROXY bypasses",
         {{"HTTPS_PROXY", "proxy.example:3128"}, {"NO_PROXY", "foo.example, .example.com"}},
         "relay.example.com",
         "none"},
        {"no_proxy when NO_PROXY is empty",
         {{"HTTPS_PROXY", "proxy.example:3128"}, {"NO_PROXY", ""}, {"no_proxy", "relay.example.com"}},
         "relay.example.com",
         "none"},
        {"loopback always direct", {{"HTTPS_PROXY", "proxy.example:3128"}}, "127.0.0.1", "none"},
    };
    for (const auto& c : cases) {
        // A new environment for each row keeps variables set by one row from reaching the next.
        nettest::ProxyEnvironment environment;
        for (const auto& [name, value] : c.env)
            environment.set(name, value);
        EXPECT_EQ(show(forHttps(c.host)), c.expected) << c.name;
    }
}

TEST(SystemProxy, SystemSettingAndItsFallThrough)
{
    // The base setting is usable as it stands. The variants below copy it and change one field
    // each, so a different result in the table comes from that field.
    SystemProxyValues on;
    on.httpsEnable = 1;
    on.httpsProxy = "corp.proxy";
    on.httpsPort = 8443;
    // The empty entry must match nothing; otherwise the first row would give none instead of
    // corp.proxy:8443.
    on.exceptions = std::vector<std::string>{"", "*.internal.example"};

    struct Case {
        const char* name;
        std::optional<SystemProxyValues> system;
        bool environmentProxy;
        const char* host;
        const char* expected;
    };
    SystemProxyValues defaultPort = on;
    // With no port stored the system proxy falls back to 443, unlike the environment proxy, which
    // falls back to 80.
    defaultPort.httpsPort.reset();
    SystemProxyValues off = on;
    off.httpsEnable = 0;
    SystemProxyValues portZero = on;
    portZero.httpsPort = 0;
    SystemProxyValues portTooLarge = on;
    // A port cut to 16 bits would turn 70000 into 4464 and look valid. The expected result is that
    // the range check refuses it and the environment is used.
    portTooLarge.httpsPort = 70000;
    SystemProxyValues emptyHost = on;
    emptyHost.httpsProxy = "";
    SystemProxyValues hostTooLong = on;
    // A host of 1024 characters is already too long and makes the system setting unusable, as an
    // empty host does.
    hostTooLong.httpsProxy = std::string(1024, 'h');
    SystemProxyValues simple = on;
    // With this flag a host without a dot, such as printer, goes direct.
    simple.excludeSimpleHostnames = 1;

    // An unusable or switched-off system proxy hands the choice to the environment, but a usable
    // one settles it. The system exception row shows this: an environment proxy is set, yet the
    // excepted host goes direct and does not fall through to env.proxy. When the environment does
    // decide, the system's exceptions no longer count, so a.internal.example is proxied.
    const std::vector<Case> cases = {
        {"system proxy", on, true, "relay.example.com", "corp.proxy:8443"},
        {"default port 443", defaultPort, false, "relay.example.com", "corp.proxy:443"},
        {"system exception", on, true, "a.internal.example", "none"},
        {"switched off: environment", off, true, "relay.example.com", "env.proxy:3128"},
        {"port 0: environment", portZero, true, "relay.example.com", "env.proxy:3128"},
        {"port above 65535: environment", portTooLarge, true, "relay.example.com", "env.proxy:3128"},
        {"empty host: environment", emptyHost, true, "relay.example.com", "env.proxy:3128"},
        {"host too long for the store: environment", hostTooLong, true, "relay.example.com", "env.proxy:3128"},
        {"environment ignores the system exceptions", off, true, "a.internal.example", "env.proxy:3128"},
        {"no store: environment", std::nullopt, true, "relay.example.com", "env.proxy:3128"},
        {"simple names direct", simple, false, "printer", "none"},
        {"dotted names still proxied", simple, false, "relay.example.com", "corp.proxy:8443"},
        {"switched off, no environment", off, false, "relay.example.com", "none"},
    };
    for (const auto& c : cases) {
        nettest::ProxyEnvironment environment;
        // Passing no value stands for a machine without a system store, which is a different case
        // from a store with the proxy switched off.
        environment.systemStore(c.system);
        if (c.environmentProxy)
            environment.set("HTTPS_PROXY", "env.proxy:3128");
        // forHttps reads the store and the variables when it is called, so both must be set up
        // before this line.
        EXPECT_EQ(show(forHttps(c.host)), c.expected) << c.name;
    }
}

TEST(SystemProxy, LinuxHasNoSystemStore)
{
    nettest::ProxyEnvironment environment;
    // An empty result is what sends forHttps on to the environment, as in the "no store" row of
    // the table above.
    EXPECT_FALSE(sonvale::platform::readSystemProxy().has_value());
}
