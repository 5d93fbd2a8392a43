// Name resolution bounded by the caller's deadline and cancel flag, with a
// lookup that answers late.
#include "plugin/net/BoundedResolver.h"

#include <gtest/gtest.h>

#include <thread>

using namespace sonvale::net;
using Clock = std::chrono::steady_clock;

namespace {

// Has the signature of getaddrinfo, so it can take its place; after 1,500 ms it gives the true
// answer.
int slowLookup(const char* host, const char* port, const addrinfo* hints, addrinfo** result)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return getaddrinfo(host, port, hints, result);
}

// Lifts the hook when the scope ends, also after a failed ASSERT returns early, so slowLookup
// doesn't stay in place for later tests.
struct SlowLookups {
    SlowLookups() { setLookupForTest(slowLookup); }
    ~SlowLookups() { setLookupForTest(nullptr); }
};

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

TEST(BoundedResolver, ResolvesNamesAndAddresses)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
        const AddrList list = resolveBounded(host, "443", deadline, nullptr);
        ASSERT_NE(list, nullptr) << host;
        EXPECT_EQ(list->ai_socktype, SOCK_STREAM) << host;
    }
    // Neither a number nor a known service name: the whole lookup fails, valid address or not.
    EXPECT_EQ(resolveBounded("127.0.0.1", "not-a-port-name", deadline, nullptr), nullptr);
}

TEST(BoundedResolver, ALateAnswerIsDroppedAtTheDeadlineOrOnCancel)
{
    SlowLookups slow;
    auto start = Clock::now();
    EXPECT_EQ(resolveBounded("localhost", "443", start + std::chrono::milliseconds(200), nullptr), nullptr);
    // 1,200 ms lies between the 200 ms deadline and the 1,500 ms lookup, so a call that sat out
    // the lookup would fail here.
    EXPECT_LT(msSince(start), 1200);

    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    start = Clock::now();
    // The deadline is 30 seconds off, so within the limit only the cancel flag can end this call.
    EXPECT_EQ(resolveBounded("localhost", "443", start + std::chrono::seconds(30), &cancel), nullptr);
    EXPECT_LT(msSince(start), 1200);
    canceller.join();

    // Numeric addresses never wait for a lookup thread.
    start = Clock::now();
    EXPECT_NE(resolveBounded("127.0.0.1", "443", start + std::chrono::seconds(30), nullptr), nullptr);
    EXPECT_LT(msSince(start), 1200);

    // A lookup that finishes within the budget is used, late as it is.
    EXPECT_NE(resolveBounded("localhost", "443", Clock::now() + std::chrono::seconds(30), nullptr), nullptr);
}
