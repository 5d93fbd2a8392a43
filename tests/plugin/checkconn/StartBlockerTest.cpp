// The start blocker over hand-built interface lists.
#include "plugin/checkconn/StartBlocker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>

namespace {

// Owns the sockaddrs and entries of a fake getifaddrs list.
class IfList {
public:
    // A colon in the address selects IPv6. Returns the list itself so that calls can be chained.
    IfList& add(const std::string& address, unsigned flags)
    {
        // The new entry is zeroed, so its ifa_next is null until head() links it.
        auto& e = entries.emplace_back();
        e.ifa_name = const_cast<char*>("if");
        e.ifa_flags = flags;
        if (address.find(':') != std::string::npos) {
            auto& s = v6.emplace_back();
            s.sin6_family = AF_INET6;
            inet_pton(AF_INET6, address.c_str(), &s.sin6_addr);
            e.ifa_addr = reinterpret_cast<sockaddr*>(&s);
        } else {
            auto& s = v4.emplace_back();
            s.sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &s.sin_addr);
            e.ifa_addr = reinterpret_cast<sockaddr*>(&s);
        }
        return *this;
    }
    // Links the entries on each call, so call it again after adding more. The last entry keeps its
    // null link as the end of the list, and the pointers are valid only while this object lives.
    const ifaddrs* head()
    {
        for (size_t i = 0; i + 1 < entries.size(); ++i)
            entries[i].ifa_next = &entries[i + 1];
        return entries.empty() ? nullptr : &entries.front();
    }

private:
    // Deques, because growing one at the end leaves its elements where they are; a vector could
    // move them and break the pointers held in ifa_addr and ifa_next.
    std::deque<ifaddrs> entries;
    std::deque<sockaddr_in> v4;
    std::deque<sockaddr_in6> v6;
};

constexpr unsigned kUp = IFF_UP;
constexpr unsigned kLoop = IFF_UP | IFF_LOOPBACK;

} // namespace

TEST(StartBlocker, UsableOnlyWithAnAddressBeyondLoopbackAndLinkLocal)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, unsigned>> entries;
        bool usable;
    };
    // The two link-local ranges differ: 169.254.x.x counts as usable, fe80::/10 does not. That
    // IPv6 range runs from fe80 to febf, so fec0::1 is the first address block beyond it.
    const Case cases[] = {
        { "nothing up", {}, false },
        { "loopback, ::1 and fe80 only", { { "127.0.0.1", kLoop }, { "::1", kLoop }, { "fe80::1", kUp } }, false },
        { "127.x on a plain interface", { { "127.0.0.2", kUp } }, false },
        { "::1 on a plain interface", { { "::1", kUp } }, false },
        { "a routable address on a loopback interface", { { "10.0.0.1", kLoop } }, false },
        { "self-assigned IPv4", { { "169.254.10.20", kUp } }, true },
        { "a private IPv4 address", { { "127.0.0.1", kLoop }, { "192.168.1.5", kUp } }, true },
        { "a global IPv6 address", { { "2001:db8::5", kUp } }, true },
        { "an IPv6 address just past fe80::/10", { { "fec0::1", kUp } }, true },
        { "a routable address on an interface that is down", { { "192.168.1.5", 0u } }, false },
    };
    for (const auto& c : cases) {
        IfList list;
        for (const auto& [address, flags] : c.entries)
            list.add(address, flags);
        EXPECT_EQ(sonvale::startblock::hasUsableNetwork(sonvale::startblock::addressesOf(list.head())), c.usable)
            << c.what;
    }
}

TEST(StartBlocker, FlagsOfEachAddress)
{
    IfList list;
    // ::1 is given without the loopback flag, so its loopback mark below must come from the
    // address itself.
    list.add("127.0.0.1", kLoop).add("fe80::abcd", kUp).add("::1", kUp).add("10.1.2.3", kUp);
    const auto got = sonvale::startblock::addressesOf(list.head());
    // Stops the test on a wrong count, since the checks below index all four entries.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].loopback && !got[0].ipv6);
    EXPECT_TRUE(!got[1].loopback && got[1].ipv6 && got[1].linkLocal);
    EXPECT_TRUE(got[2].loopback && got[2].ipv6 && !got[2].linkLocal);
    EXPECT_TRUE(!got[3].loopback && !got[3].ipv6);
}

// A default Address is neither loopback nor link-local, so a failed read doesn't count as having
// no network.
TEST(StartBlocker, AnUnreadableListCountsAsUsable)
{
    // What localAddresses answers when getifaddrs fails.
    EXPECT_TRUE(sonvale::startblock::hasUsableNetwork({ sonvale::startblock::Address {} }));
    // The machine's own list always holds at least loopback.
    EXPECT_FALSE(sonvale::startblock::localAddresses().empty());
}
