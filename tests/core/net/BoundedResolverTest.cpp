// Name resolution bounded by the caller's deadline and cancel flag: with a
// lookup function that answers late, and through glibc's asynchronous
// resolver against a name server in this program that holds every query
// until the test lets it answer. That server is the only one the resolver
// knows: the program runs in a private mount namespace (root) whose
// /etc/resolv.conf names it, on a loopback address.
#include "core/net/BoundedResolver.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace sonvale::net;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int slowLookup(const char* host, const char* port, const addrinfo* hints, addrinfo** result)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return getaddrinfo(host, port, hints, result);
}

struct SlowLookups {
    SlowLookups() { setLookupForTest(slowLookup); }
    ~SlowLookups() { setLookupForTest(nullptr); }
};

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits up to `limit` for `done`; false when it never came.
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit = 20s)
{
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A DNS server on UDP 127.53.x.y:53 that holds the queries it reads until
// answerAll(); from then on it answers every A query with 127.0.0.1 and
// every other one with no record.
class NameServer {
public:
    bool bind()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; fd >= 0 && attempt < 20; ++attempt) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(0x7f350000u | (1 + random() % 254) << 8 | (1 + random() % 254));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                char text[INET_ADDRSTRLEN];
                address = inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
                return true;
            }
        }
        return false;
    }

    void start()
    {
        ::pipe2(stopPipe, O_CLOEXEC);
        thread = std::thread([this] { run(); });
    }

    void stop()
    {
        if (!thread.joinable())
            return;
        (void)::write(stopPipe[1], "x", 1);
        thread.join();
    }

    void answerAll()
    {
        std::lock_guard lock(mutex);
        answering = true;
        for (const auto& query : heldQueries)
            reply(query);
        heldQueries.clear();
    }

    bool asked(const std::string& name)
    {
        std::lock_guard lock(mutex);
        return names.count(name) > 0;
    }

    std::size_t held()
    {
        std::lock_guard lock(mutex);
        return heldQueries.size();
    }

    std::string address;

private:
    struct Query {
        std::vector<unsigned char> bytes; // header and question
        sockaddr_storage from{};
        socklen_t fromLength = 0;
        unsigned type = 0;
    };

    void run()
    {
        for (;;) {
            pollfd fds[] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
                return;
            Query query;
            unsigned char packet[512];
            query.fromLength = sizeof query.from;
            const ssize_t n = ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&query.from),
                                         &query.fromLength);
            std::string name;
            std::size_t i = 12;
            while (n > 12 && i < static_cast<std::size_t>(n) && packet[i] != 0) {
                const std::size_t length = packet[i];
                if (i + 1 + length > static_cast<std::size_t>(n))
                    break;
                name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(packet) + i + 1, length);
                i += 1 + length;
            }
            if (i + 5 > static_cast<std::size_t>(n))
                continue; // not a whole question
            query.type = packet[i + 1] << 8 | packet[i + 2];
            query.bytes.assign(packet, packet + i + 5);
            std::lock_guard lock(mutex);
            names.insert(name);
            if (answering)
                reply(query);
            else
                heldQueries.push_back(std::move(query));
        }
    }

    void reply(const Query& query)
    {
        // The query's id; a response to a recursive query, recursion
        // available, no error; its question and the answer count.
        std::vector<unsigned char> answer(query.bytes.begin(), query.bytes.begin() + 2);
        const unsigned char header[] = {0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(query.type == 1), 0, 0, 0, 0};
        answer.insert(answer.end(), std::begin(header), std::end(header));
        answer.insert(answer.end(), query.bytes.begin() + 12, query.bytes.end());
        if (query.type == 1) {
            const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            answer.insert(answer.end(), std::begin(record), std::end(record));
        }
        (void)::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
                       query.fromLength);
    }

    int fd = -1;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
    std::mutex mutex;
    bool answering = false;         // guarded by mutex
    std::vector<Query> heldQueries; // guarded by mutex
    std::set<std::string> names;    // guarded by mutex
};

NameServer gServer;
std::string gSetupError; // why the resolver could not be pointed at gServer

// Before any test (and any thread): a private mount namespace whose
// /etc/resolv.conf names gServer; the resolver would retry for a minute.
class PrivateResolvConf : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!asyncResolverInUse())
            return;
        if (!gServer.bind()) {
            gSetupError = "no free loopback address for the name server on port 53 (root needed)";
            return;
        }
        char folder[] = "/tmp/sonvale-resolver-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            gSetupError = "no temporary folder";
            return;
        }
        const std::string file = std::string(folder) + "/resolv.conf";
        std::ofstream(file) << "nameserver " << gServer.address << "\noptions timeout:30 attempts:2\n";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            gSetupError = "this test needs root for a mount namespace with its own resolv.conf";
            return;
        }
        gServer.start();
    }

    void TearDown() override { gServer.stop(); }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateResolvConf);

#define REQUIRE_REAL_RESOLVER()                                                                                        \
    do {                                                                                                               \
        if (!asyncResolverInUse())                                                                                     \
            GTEST_SKIP() << "this build resolves on threads of its own";                                              \
        ASSERT_TRUE(gSetupError.empty()) << gSetupError;                                                               \
    } while (false)

} // namespace

TEST(BoundedResolver, ResolvesNamesAndAddresses)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
        const AddrList list = resolveBounded(host, "443", deadline, nullptr);
        ASSERT_NE(list, nullptr) << host;
        EXPECT_EQ(list->ai_socktype, SOCK_STREAM) << host;
    }
    EXPECT_EQ(resolveBounded("127.0.0.1", "not-a-port-name", deadline, nullptr), nullptr);
}

TEST(BoundedResolver, ALateAnswerIsDroppedAtTheDeadlineOrOnCancel)
{
    SlowLookups slow;
    auto start = Clock::now();
    EXPECT_EQ(resolveBounded("localhost", "443", start + std::chrono::milliseconds(200), nullptr), nullptr);
    EXPECT_LT(msSince(start), 1200);

    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    start = Clock::now();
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

// The server holds the query; the resolver itself would give up only after
// a minute, so a return within 20 s is the caller's deadline or cancel. The
// request is left to the resolver and freed once the server answers.
TEST(BoundedResolverAsync, ALookupLeftAtTheDeadlineOrOnCancelIsFreedOnceAnswered)
{
    REQUIRE_REAL_RESOLVER();
    struct Row {
        const char* name;
        bool byCancel;
    };
    const Row rows[] = {{"deadline.sonvale.test", false}, {"cancel.sonvale.test", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> cancel{false};
        std::thread canceller;
        if (row.byCancel)
            canceller = std::thread([&] {
                (void)waitFor([&] { return gServer.asked(row.name); });
                cancel = true;
            });
        const auto start = Clock::now();
        const auto deadline = start + (row.byCancel ? 120s : 300ms);
        EXPECT_EQ(resolveBounded(row.name, "443", deadline, &cancel), nullptr);
        EXPECT_LT(msSince(start), 20000);
        if (canceller.joinable())
            canceller.join();
        EXPECT_TRUE(gServer.asked(row.name)) << "the lookup was under way";
    }
    EXPECT_EQ(heldLookupsForTest(), 2u);

    gServer.answerAll();
    EXPECT_TRUE(waitFor([] { return heldLookupsForTest() == 0; })) << heldLookupsForTest() << " still held";
    const AddrList list = resolveBounded("answered.sonvale.test", "443", Clock::now() + 20s, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// A Lookup destroyed before its answer, and one polled to the end.
TEST(BoundedResolverAsync, ALookupIsPolledWithoutWaiting)
{
    REQUIRE_REAL_RESOLVER();
    {
        Lookup dropped("dropped.sonvale.test", "80");
        ASSERT_TRUE(waitFor([] { return gServer.asked("dropped.sonvale.test"); }));
        EXPECT_FALSE(dropped.finished());
        EXPECT_EQ(dropped.take(), nullptr);
    }
    EXPECT_EQ(heldLookupsForTest(), 1u);
    gServer.answerAll();
    Lookup polled("polled.sonvale.test", "80");
    ASSERT_TRUE(waitFor([&] { return polled.finished(); }));
    EXPECT_NE(polled.take(), nullptr);
    EXPECT_EQ(polled.error(), 0);
    EXPECT_TRUE(waitFor([] { return heldLookupsForTest() == 0; }));

    Lookup numeric("::1", "80");
    EXPECT_TRUE(numeric.finished());
    EXPECT_NE(numeric.take(), nullptr);
}

// Forty lookups stuck on the silent server: the module keeps only a few of
// the process's resolver threads, refuses the rest (one line for the run of
// refusals) and the host's own lookup still gets a thread.
TEST(BoundedResolverAsync, StuckLookupsLeaveTheResolverToTheHost)
{
    REQUIRE_REAL_RESOLVER();
    sonvale::log::Capture log;
    std::vector<std::thread> callers;
    for (int i = 0; i < 40; ++i)
        callers.emplace_back([i] {
            const std::string name = "stuck" + std::to_string(i) + ".sonvale.test";
            EXPECT_EQ(resolveBounded(name, "443", Clock::now() + 300ms, nullptr), nullptr);
        });
    for (auto& t : callers)
        t.join();
    EXPECT_LE(heldLookupsForTest(), kMaxHeldLookups);
    EXPECT_GE(log.count("[Sonvale] Name lookup refused"), 1);

    // Refused at once, whatever the deadline.
    const auto start = Clock::now();
    Lookup refused("refused.sonvale.test", "443");
    EXPECT_TRUE(refused.finished());
    EXPECT_EQ(refused.error(), EAI_AGAIN);
    EXPECT_EQ(resolveBounded("refused.sonvale.test", "443", start + 30s, nullptr), nullptr);
    EXPECT_LT(msSince(start), 20000);
    EXPECT_EQ(log.count("[Sonvale] Name lookup refused"), 1);

    // The host's own request, on the same pool (kept: the resolver may
    // still hold it when the test ends).
    auto* hints = new addrinfo{};
    hints->ai_socktype = SOCK_STREAM;
    auto* own = new gaicb{};
    own->ar_name = "localhost";
    own->ar_request = hints;
    gaicb* list[] = {own};
    ASSERT_EQ(getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr), 0);
    EXPECT_TRUE(waitFor([&] { return gai_error(own) != EAI_INPROGRESS; })) << "the host's lookup waits for a thread";
    EXPECT_EQ(gai_error(own), 0);

    // Once the server answers, the module looks names up again.
    gServer.answerAll();
    EXPECT_TRUE(waitFor([] { return heldLookupsForTest() == 0; }));
    EXPECT_NE(resolveBounded("again.sonvale.test", "443", Clock::now() + 20s, nullptr), nullptr);
}
