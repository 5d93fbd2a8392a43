// The DNS-SD facade without a network: error mapping, immediate refusals and
// the poll adapter that runs avahi on a SerialQueue. Registration against a
// real avahi is tested in network namespaces (dnssd/).
#include "platform/DnsSd.h"
#include "platform/DnsSdTxt.h"

#include <atomic>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/AvahiQueuePoll.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <regex>
#include <thread>
#include <vector>

using namespace sonvale;
using namespace std::chrono_literals;

TEST(DnsSd, AvahiErrorsMapOntoDnsSdCodes)
{
    // Several avahi errors share one code: a missing or lost daemon, a refusal of permission, and
    // invalid arguments each have their own. The rest fall to -65537, among them a collision and
    // -1000, a number that stands for a value the mapping does not know.
    const struct {
        int avahi;
        std::int32_t code;
    } rows[] = {
        {AVAHI_OK, 0},
        {AVAHI_ERR_NO_DAEMON, -65563},
        {AVAHI_ERR_DISCONNECTED, -65563},
        {AVAHI_ERR_ACCESS_DENIED, -65555},
        {AVAHI_ERR_NOT_PERMITTED, -65555},
        {AVAHI_ERR_INVALID_SERVICE_NAME, -65540},
        {AVAHI_ERR_INVALID_SERVICE_TYPE, -65540},
        {AVAHI_ERR_INVALID_PORT, -65540},
        {AVAHI_ERR_INVALID_INTERFACE, -65540},
        {AVAHI_ERR_INVALID_DOMAIN_NAME, -65540},
        {AVAHI_ERR_INVALID_ARGUMENT, -65540},
        {AVAHI_ERR_COLLISION, -65537},
        {AVAHI_ERR_DBUS_ERROR, -65537},
        {AVAHI_ERR_FAILURE, -65537},
        {AVAHI_ERR_NO_MEMORY, -65537},
        {-1000, -65537},
    };
    for (const auto& row : rows)
        EXPECT_EQ(dnssd::fromAvahiError(row.avahi), row.code) << avahi_strerror(row.avahi);
}

TEST(DnsSd, TheClientWarningRepeatsAtAGapThatDoublesUpToAnHour)
{
    // Each row gives an attempt and the attempt at which the next warning is due. The gaps run 60,
    // 120, 240 and so on up to 1920; the next would be 3840 but is held at 3600, hence 3781 to
    // 7381. Row {60, 61} checks that an attempt between two warnings points to the coming one and
    // does not move it.
    const struct {
        std::uint64_t attempt;
        std::uint64_t next;
    } rows[] = {
        {0, 1}, {1, 61}, {60, 61}, {61, 181}, {181, 421}, {421, 901}, {901, 1861}, {1861, 3781},
        {3781, 7381}, {7381, 10981}, // an hour apart from here on
    };
    for (const auto& row : rows)
        EXPECT_EQ(dnssd::nextClientWarning(row.attempt), row.next) << row.attempt;
}

namespace {

// A system bus that hangs up on every caller, counting the callers.
struct HangUpBus {
    // The process id keeps test processes running side by side from sharing a socket path.
    std::string path = "/tmp/sonvale-test-bus-" + std::to_string(::getpid());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Raised on the accept thread and polled by the test thread, hence atomic.
    std::atomic<int> callers{0};
    std::thread thread;

    // Removes a leftover socket file first, since bind fails on a path that exists. If bind or
    // listen fails the thread is never started, and the test tells this from thread.joinable().
    HangUpBus()
    {
        ::unlink(path.c_str());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
            return;
        thread = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return; // shut down
                ::close(c);
                callers.fetch_add(1);
            }
        });
    }
    // The shutdown wakes the thread out of its blocking accept4, which then fails and ends the
    // loop. The descriptor is closed only after the join, so its number cannot be reused while the
    // thread still uses it.
    ~HangUpBus()
    {
        ::shutdown(fd, SHUT_RDWR);
        // Joining a thread that was never started would throw.
        if (thread.joinable())
            thread.join();
        ::close(fd);
        ::unlink(path.c_str());
    }
};

} // namespace

// A system bus that cannot be reached: the warning carries avahi's own text
// and is not repeated at every one-second retry, nor by the next connections;
// the owner is told once that avahi is unavailable, in the same words.
TEST(DnsSd, AnUnreachableBusIsLoggedWithAvahisTextOnce)
{
    HangUpBus bus;
    ASSERT_TRUE(bus.thread.joinable());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.path).c_str(), 1);
    // Set up before any connection exists, so that the very first attempt is captured too.
    log::Capture log;
    // Filled by the callback on the queue and read below only after the queue's block has ended,
    // so it needs no lock.
    std::vector<std::pair<bool, std::string>> availability; // on the queue only
    {
        SerialQueue queue("test.dnssd.nobus");
        std::unique_ptr<dnssd::Connection> conn;
        std::unique_ptr<dnssd::Registration> reg;
        ASSERT_TRUE(queue.sync([&] {
            auto made = dnssd::Connection::create(queue);
            // A failed ASSERT leaves only this lambda, not the test; the outer ASSERT_TRUE sees
            // just the result of sync.
            ASSERT_TRUE(made);
            conn = std::move(*made);
            conn->onAvailability([&](bool available, const std::string& reason) {
                availability.emplace_back(available, reason);
            });
            dnssd::ServiceSpec spec;
            spec.name = "Studio";
            spec.port = 5000;
            auto r = conn->registerService(spec, {});
            // The registration is accepted although the bus is unreachable: that failure reaches
            // the owner through onAvailability, not as an error here.
            ASSERT_TRUE(r);
            reg = std::move(*r);
        }));
        // Three attempts, one second apart, however slowly they come.
        for (const auto start = std::chrono::steady_clock::now();
             bus.callers.load() < 3 && std::chrono::steady_clock::now() - start < 60s;)
            std::this_thread::sleep_for(10ms);
        // With three callers there were at least two retries after the first failure, enough for a
        // wrongly repeated warning to show up in the log.
        EXPECT_GE(bus.callers.load(), 3);
        // Both objects are released on the queue they were made on, the registration before its
        // connection.
        ASSERT_TRUE(queue.sync([&] {
            reg.reset();
            conn.reset();
        }));
        // A client of the discovery daemon that registers and leaves in a
        // loop makes a new connection each time: the run of failures is the
        // process's, so their first attempts say nothing new.
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            // Set on the queue, read by the polling loop below.
            std::atomic<bool> told{false};
            std::unique_ptr<dnssd::Connection> next;
            ASSERT_TRUE(queue.sync([&] {
                auto made = dnssd::Connection::create(queue);
                ASSERT_TRUE(made);
                next = std::move(*made);
                next->onAvailability([&](bool, const std::string&) { told.store(true); });
            }));
            // Waits until this connection has reported its own failure. Dropping it earlier would
            // let the count of one warning pass without a second failure having happened.
            for (const auto start = std::chrono::steady_clock::now();
                 !told.load() && std::chrono::steady_clock::now() - start < 30s;)
                std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(told.load());
            ASSERT_TRUE(queue.sync([&] { next.reset(); }));
        }
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    int warnings = 0;
    for (const auto& entry : log.entries()) {
        std::smatch m;
        // Group 1 is the error text and group 2 its number. Only lines for attempt 1 match, the
        // attempt every new connection starts with.
        if (!std::regex_search(entry.line, m, std::regex("avahi client not available: (.*) \\((-?[0-9]+)\\), retrying \\(attempt 1\\)")))
            continue;
        ++warnings;
        // Turning the logged number back into text must give the logged text, so the check holds
        // whichever error avahi reports.
        EXPECT_EQ(m[1].str(), avahi_strerror(std::stoi(m[2].str()))) << entry.line;
        EXPECT_EQ(entry.level, log::Level::error);
        // One entry although there were at least three attempts. It is an ASSERT because the lines
        // below index the vector.
        ASSERT_EQ(availability.size(), 1u);
        EXPECT_FALSE(availability[0].first);
        EXPECT_EQ(availability[0].second, m[1].str());
    }
    EXPECT_EQ(warnings, 1);
    // The count above covers attempt 1 only; this one takes the message without its attempt
    // number, so a repeat on a later retry would also fail the test.
    EXPECT_EQ(log.count("avahi client not available"), 1);
}

TEST(DnsSd, RefusesBadParametersAtOnceAndCallsOffTheQueue)
{
    SerialQueue queue("test.dnssd");
    // Called from the test thread rather than from a block on the queue, which create must answer
    // with an error.
    auto offQueue = dnssd::Connection::create(queue);
    ASSERT_FALSE(offQueue);
    EXPECT_EQ(offQueue.error().code, dnssd::kUnknown);

    ASSERT_TRUE(queue.sync([&] {
        // No avahi needs to run: these are refused before anything is sent.
        auto conn = dnssd::Connection::create(queue);
        ASSERT_TRUE(conn);
        // The rows below each start from this valid spec and spoil one field, so a refusal can
        // come from that field alone.
        auto good = [] {
            dnssd::ServiceSpec s;
            s.name = "Studio";
            s.port = 5000;
            return s;
        };
        struct Row {
            const char* what;
            dnssd::ServiceSpec spec;
        };
        std::vector<Row> rows;
        auto s = good();
        s.name = "";
        rows.push_back({"empty name", s});
        s = good();
        // One byte more than the 63 a DNS label can hold.
        s.name = std::string(64, 'n');
        rows.push_back({"name over 63 bytes", s});
        s = good();
        // Lacks the "_service._protocol" shape of a DNS-SD type.
        s.type = "sonvale";
        rows.push_back({"bad type", s});
        s = good();
        s.port = 0;
        rows.push_back({"port 0", s});
        s = good();
        // The length byte promises 5 bytes but only the 3 of "a=b" follow.
        s.txt = {5, 'a', '=', 'b'};
        rows.push_back({"TXT length past the end", s});
        s = good();
        s.domain = std::string(300, 'd');
        rows.push_back({"bad domain", s});
        for (auto& row : rows) {
            auto r = (*conn)->registerService(row.spec, {});
            // Leaves the lambda at the first row that is not refused, because r.error() is
            // meaningful only on failure; row.what names the row.
            ASSERT_FALSE(r) << row.what;
            EXPECT_EQ(r.error().code, dnssd::kBadParam) << row.what;
        }
    }));
}

TEST(DnsSdTxt, BuildsWireFormReplacingKeysInPlace)
{
    dnssd::TxtRecord txt;
    EXPECT_EQ(txt.setValue("codec", "opus"), dnssd::kNoError);
    EXPECT_EQ(txt.setValue("channels", "2"), dnssd::kNoError);
    // The key keeps its first position, so codec still comes before channels in the bytes expected
    // below.
    EXPECT_EQ(txt.setValue("codec", "pcm"), dnssd::kNoError); // replaced where it was
    EXPECT_EQ(txt.setValue("empty", ""), dnssd::kNoError);
    // Each entry is a length byte and then key=value: 9 for "codec=pcm", 10 for "channels=2", 6
    // for "empty=". The literals are split after each escape because c and e are hex digits and
    // would otherwise be read as part of it.
    const std::string expected = std::string("\x09" "codec=pcm\x0a" "channels=2\x06" "empty=");
    EXPECT_EQ(std::string(txt.bytes().begin(), txt.bytes().end()), expected);
    EXPECT_TRUE(txt.remove("channels"));
    // The second removal returns false because the key is already gone.
    EXPECT_FALSE(txt.remove("channels"));
    EXPECT_EQ(std::string(txt.bytes().begin(), txt.bytes().end()), std::string("\x09" "codec=pcm\x06" "empty="));

    // An = inside a key would move the point where the value begins. The last row is one byte too
    // long: "k=" and 254 bytes make 256, more than a length byte can express.
    const struct {
        const char* what;
        std::string key, value;
    } refused[] = {
        {"empty key", "", "x"},
        {"key with =", "a=b", "x"},
        {"key with a control byte", "a\tb", "x"},
        {"key with a non-ASCII byte", "caf\xc3\xa9", "x"},
        {"entry over 255 bytes", "k", std::string(254, 'v')},
    };
    for (const auto& row : refused)
        EXPECT_EQ(txt.setValue(row.key, row.value), dnssd::kBadParam) << row.what;
    EXPECT_EQ(txt.setValue("k", std::string(253, 'v')), dnssd::kNoError); // exactly 255
    // Three entries remain, each with its length byte: 10 for codec, 7 for empty and 256 for k,
    // 273 in all. The sum also shows that the refused calls added nothing.
    EXPECT_EQ(txt.size(), 9u + 1 + 6 + 1 + 255 + 1);
}

namespace {

struct PollFixture {
    // Declared before the poll adapter that is built on it, so it is destroyed after it.
    SerialQueue queue{"test.avahipoll"};
    AvahiQueuePoll poll{queue};
};

} // namespace

TEST(AvahiQueuePoll, WatchReportsEventsAndMayFreeItselfInItsCallback)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    {
        // The inner block ends the adapter and the queue before the descriptor is checked, so
        // their teardown is covered by that check.
        PollFixture f;
        // Avahi's callbacks are plain function pointers and cannot capture, so the state travels
        // through the user data pointer. The two event fields need no atomics: they are written
        // before done is signalled and read after the wait.
        struct Ctx {
            const AvahiPoll* api;
            std::atomic<int> calls{0};
            AvahiWatchEvent seen{};
            AvahiWatchEvent fromGetter{};
            Semaphore done;
        } ctx;
        ctx.api = f.poll.api();
        ASSERT_TRUE(f.queue.sync([&] {
            ctx.api->watch_new(
                ctx.api, fds[0], AVAHI_WATCH_IN,
                [](AvahiWatch* w, int, AvahiWatchEvent ev, void* ud) {
                    auto* c = static_cast<Ctx*>(ud);
                    c->seen = ev;
                    // Asked before watch_free, after which w must not be used.
                    c->fromGetter = c->api->watch_get_events(w);
                    ++c->calls;
                    c->api->watch_free(w); // data stays unread: must not be called again
                    c->done.signal();
                },
                &ctx);
        }));
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
        ASSERT_TRUE(ctx.done.waitFor(30s));
        // Each empty sync passes through the queue behind blocks already waiting there. As the
        // byte is still unread, a watch that had survived its own free would get the chance to
        // fire again and raise calls above 1.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(f.queue.sync([] {}));
        EXPECT_EQ(ctx.calls, 1);
        EXPECT_TRUE(ctx.seen & AVAHI_WATCH_IN);
        // The events passed to the callback and those from watch_get_events must agree while the
        // callback runs.
        EXPECT_EQ(ctx.fromGetter, ctx.seen);
    }
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1); // the watched fd is never closed
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(AvahiQueuePoll, TimeoutsFireUpdateAndFree)
{
    PollFixture f;
    struct Ctx {
        const AvahiPoll* api;
        std::atomic<int> fired{0};
        std::atomic<int> disabledFired{0};
        Semaphore done;
    } ctx;
    ctx.api = f.poll.api();
    ASSERT_TRUE(f.queue.sync([&] {
        timeval soon;
        // Sets an absolute time 20 ms from now, with no jitter.
        avahi_elapse_time(&soon, 20, 0);
        ctx.api->timeout_new(
            ctx.api, &soon,
            [](AvahiTimeout* t, void* ud) {
                auto* c = static_cast<Ctx*>(ud);
                // The first firing re-arms the timer for 10 ms later; the second frees it and
                // signals, which makes the expected count 2.
                if (++c->fired == 1) {
                    timeval again; // re-armed from inside its own callback
                    avahi_elapse_time(&again, 10, 0);
                    c->api->timeout_update(t, &again);
                    return;
                }
                c->api->timeout_free(t);
                c->done.signal();
            },
            &ctx);
        timeval later;
        avahi_elapse_time(&later, 10, 0);
        // This timer and the freed one below share one counter and are both due after 10 ms, so
        // either of them firing would make disabledFired non-zero.
        AvahiTimeout* disabled = ctx.api->timeout_new(
            ctx.api, &later, [](AvahiTimeout*, void* ud) { ++static_cast<Ctx*>(ud)->disabledFired; }, &ctx);
        ctx.api->timeout_update(disabled, nullptr); // null: never fires
        AvahiTimeout* freed = ctx.api->timeout_new(
            ctx.api, &later, [](AvahiTimeout*, void* ud) { ++static_cast<Ctx*>(ud)->disabledFired; }, &ctx);
        ctx.api->timeout_free(freed);
        // `disabled` is freed by the last block below.
        f.queue.after(200ms, [&, disabled] { ctx.api->timeout_free(disabled); });
    }));
    ASSERT_TRUE(ctx.done.waitFor(30s));
    Semaphore last;
    // Starts after done, so it comes later than the 200 ms block queued earlier: the disabled
    // timer is freed before ctx goes out of scope. It also leaves the two 10 ms timers ample time
    // to fire wrongly.
    f.queue.after(250ms, [&] { last.signal(); });
    ASSERT_TRUE(last.waitFor(30s));
    EXPECT_EQ(ctx.fired, 2);
    EXPECT_EQ(ctx.disabledFired, 0);
}
