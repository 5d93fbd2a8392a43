/*
 * Checks the interface watch in two ways: batch classification on netlink bytes built by hand, and
 * the live watch against the kernel inside a network namespace of its own. The live tests run `ip`
 * commands and compare a counter raised by the watch's callback with its value from before the
 * command. Callbacks arrive on the SerialQueue while the test runs on another thread, so the
 * counters are atomic, and sync or semaphores set the order wherever a plain wait is not enough.
 * These tests need the right to create a namespace and the `ip` tool.
 */
#include "platform/InterfaceWatch.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <thread>

#include "platform/InterfaceList.h"
#include "platform/SerialQueue.h"

using namespace sonvale;
using namespace sonvale::netif;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One netlink message of `type` with `payload` bytes after the header;
// `lenOverride` writes a lying length field.
void message(Bytes& out, std::uint16_t type, std::size_t payload = 16, long lenOverride = -1)
{
    nlmsghdr h{};
    // NLMSG_LENGTH adds the 16-byte header, so the default payload of 16 gives 32. Only a negative
    // override means "none"; an override of 0 would be written as it is.
    h.nlmsg_len = static_cast<std::uint32_t>(lenOverride >= 0 ? lenOverride : NLMSG_LENGTH(payload));
    h.nlmsg_type = type;
    const std::size_t start = out.size();
    // The buffer grows by the true, padded size even when the length field lies, so the next
    // message starts aligned and real bytes follow the lie.
    out.resize(start + NLMSG_SPACE(payload), 0);
    std::memcpy(out.data() + start, &h, sizeof h);
}

} // namespace

TEST(InterfaceWatch, TellsLinkAndAddressMessagesFromOthers)
{
    struct Row {
        const char* what;
        Bytes bytes;
        bool changed;
    };
    std::vector<Row> rows;
    auto add = [&](const char* what, std::initializer_list<std::uint16_t> types, bool changed) {
        Bytes b;
        for (auto t : types)
            message(b, t);
        rows.push_back({what, b, changed});
    };
    add("empty", {}, false);
    add("new address", {RTM_NEWADDR}, true);
    add("deleted address", {RTM_DELADDR}, true);
    add("new link", {RTM_NEWLINK}, true);
    add("deleted link", {RTM_DELLINK}, true);
    add("route only", {RTM_NEWROUTE}, false);
    // One matching message is enough, so the scan has to go on past a message that does not count.
    add("neighbour then link", {RTM_NEWNEIGH, RTM_DELLINK}, true);
    add("done", {NLMSG_DONE}, false);

    Bytes lying;
    message(lying, RTM_NEWROUTE, 16, 4096); // claims more than there is
    // The batch holds 64 bytes, so the claimed 4096 must end the scan. Reading on to this address
    // message would wrongly give true.
    message(lying, RTM_NEWADDR);
    rows.push_back({"length past the end", lying, false});
    Bytes tiny;
    message(tiny, RTM_NEWROUTE, 16, 4); // shorter than a header: must not loop
    message(tiny, RTM_NEWADDR);
    rows.push_back({"length below a header", tiny, false});
    Bytes cut;
    message(cut, RTM_NEWROUTE);
    // 32 whole bytes plus 6 stray ones: too few for another 16-byte header, so the header must not
    // be read.
    cut.resize(cut.size() + 6, 0); // a partial header after a whole message
    rows.push_back({"partial trailing header", cut, false});

    for (const auto& row : rows)
        EXPECT_EQ(batchSignalsChange(row.bytes), row.changed) << row.what;
}

namespace {

int sh(const std::string& cmd)
{
    // std::system returns 0 only if the shell ran and the command succeeded, which is why callers
    // compare with 0.
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Waits until `counter` passes `before`; false after 30 s.
bool waitPast(std::atomic<int>& counter, int before)
{
    for (int i = 0; i < 3000; ++i) {
        // `before` must be read before the command runs; otherwise a quick callback is already in
        // it and the wait runs out. Several callbacks for one command do no harm.
        if (counter > before)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Runs `body` on a thread of its own inside a new, empty network namespace
// (the thread's children, such as `ip`, join it too). Fails the test with a
// clear message where namespaces cannot be made.
template <class F>
void inNewNetworkNamespace(F body)
{
    std::string failure;
    std::thread t([&] {
        // unshare moves only the calling thread, so the thread that runs the other tests keeps its
        // own namespace.
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("needs root and network namespaces: unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        // A failed ASSERT in the body returns from the body only, so the thread still ends
        // normally and can be joined.
        body();
    });
    t.join();
    // Read after the join, so `failure` needs no lock.
    if (!failure.empty())
        FAIL() << failure;
}

} // namespace

TEST(InterfaceWatch, ReportsLinkAndAddressChangesAndListsInterfaces)
{
    inNewNetworkNamespace([] {
        SerialQueue q("test.ifwatch");
        // Declared before the watch and so destroyed after it; the callback holds references to
        // these.
        std::atomic<int> changes{0};
        std::atomic<bool> onQueue{true};
        auto watch = InterfaceWatch::start(q, [&] {
            // The flag only ever goes from true to false, so one callback on a wrong thread is
            // remembered until the check at the end.
            if (!q.isCurrent())
                onQueue = false;
            ++changes;
        });
        ASSERT_TRUE(watch) << watch.error().text;

        const struct {
            const char* cmd;
        } steps[] = {
            {"ip link set lo up"},
            {"ip link add sv0 type veth peer name sv1"},
            {"ip addr add 10.77.0.1/24 dev sv0"},
            {"ip link set sv1 up"},
            {"ip link set sv0 up"},
        };
        for (const auto& step : steps) {
            const int before = changes;
            ASSERT_EQ(sh(step.cmd), 0) << step.cmd;
            EXPECT_TRUE(waitPast(changes, before)) << "no change after " << step.cmd;
        }
        EXPECT_TRUE(onQueue);

        auto list = listInterfaces();
        ASSERT_TRUE(list) << list.error().text;
        const Interface* lo = nullptr;
        const Interface* sv0 = nullptr;
        for (const auto& i : *list) {
            if (i.isLoopback())
                lo = &i;
            if (i.name == "sv0")
                sv0 = &i;
        }
        ASSERT_NE(lo, nullptr);
        ASSERT_NE(sv0, nullptr);
        // if_nametoindex runs on this thread, inside the new namespace, so both sides speak of the
        // same sv0.
        EXPECT_EQ(sv0->index, if_nametoindex("sv0"));
        EXPECT_FALSE(sv0->isLoopback());
        EXPECT_TRUE(sv0->flags & IFF_UP);
        EXPECT_TRUE(sv0->flags & IFF_MULTICAST);
        bool hasV4 = false;
        for (const auto& a : sv0->addresses)
            hasV4 = hasV4 || (a.family == AF_INET && a.text == "10.77.0.1");
        EXPECT_TRUE(hasV4);
        // Strictly rising indexes also rule out listing an interface twice.
        for (std::size_t i = 1; i < list->size(); ++i)
            EXPECT_LT((*list)[i - 1].index, (*list)[i].index);

        // Removing the link is a change too; after the watch is gone, none.
        int before = changes;
        ASSERT_EQ(sh("ip link del sv0"), 0);
        EXPECT_TRUE(waitPast(changes, before));
        // The reset goes through the queue that callbacks run on, so none is half done when the
        // count is read next.
        ASSERT_TRUE(q.sync([&] { watch->reset(); }));
        before = changes;
        ASSERT_EQ(sh("ip link add sv2 type veth peer name sv3"), 0);
        // An empty sync waits for work queued earlier, so a callback that slipped through would be
        // counted before the comparison.
        ASSERT_TRUE(q.sync([] {}));
        EXPECT_EQ(changes, before);
    });
}

TEST(InterfaceWatch, OverflowCountsAsChanged)
{
    inNewNetworkNamespace([] {
        SerialQueue q("test.ifoverflow");
        std::atomic<int> changes{0};
        auto watch = InterfaceWatch::start(q, [&] { ++changes; }, 1); // the kernel's smallest buffer
        ASSERT_TRUE(watch) << watch.error().text;
        ASSERT_EQ(sh("ip link add sv0 type veth peer name sv1"), 0);
        ASSERT_TRUE(waitPast(changes, 0));

        // Hold the queue while far more messages arrive than the buffer holds.
        Semaphore hold, held;
        // `held` tells the test that the queue is now blocked; the 60 s limit frees the queue even
        // if the test never signals `hold`.
        q.async([&] {
            held.signal();
            (void)hold.waitFor(60s);
        });
        ASSERT_TRUE(held.waitFor(30s));
        const std::string batch = "/tmp/sonvale-ifwatch-" + std::to_string(::getpid());
        {
            // The inner scope closes the file, and so writes it out in full, before `ip` reads it.
            std::ofstream f(batch);
            for (int i = 0; i < 400; ++i)
                f << "addr add 10.78." << i / 200 << "." << (i % 200 + 1) << "/32 dev sv0\n";
        }
        const int rc = sh("ip -batch " + batch);
        std::remove(batch.c_str());
        // Read while the queue is still held, so whatever the release sets off counts as new.
        const int before = changes;
        hold.signal();
        // Checked only after the release, so a failed batch does not leave the queue blocked.
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(waitPast(changes, before));
        ASSERT_TRUE(q.sync([] {}));
        EXPECT_GT((*watch)->overflows(), 0u);
    });
}
