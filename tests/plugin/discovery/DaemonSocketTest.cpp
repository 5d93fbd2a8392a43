// The daemon client on a real socket against a scripted fake daemon: silent,
// late, garbage, killed, missing, and not root's. Needs root (the client
// accepts only a daemon of uid 0, and one test plays another user).
#include "plugin/discovery/DaemonSocket.h"

#include "platform/Log.h"
#include "plugin/discovery/BonjourAdvertiser.h"
#include "tests/plugin/discovery/FakeDaemon.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

using namespace sonvale;
using namespace sonvale::discoveryd;
using namespace sonvale::testing;
using namespace std::chrono_literals;

namespace {

// Serves as both user id and group id, for the child that listens and for the folder that is given
// away. The tests need only that it is not 0.
constexpr uid_t kNobody = 65534;

// Each test has its own folder and so its own socket path. Connection events are queued on `owner`
// and raise the two counters from there, which is why the counters are atomic and the tests wait
// for them with eventually() instead of reading them straight after a call.
class DaemonSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to report
        // misleading errors from a refused daemon.
        if (::geteuid() != 0)
            GTEST_FAIL() << "the daemon client accepts only root's daemon: run as root (CI does)";
    }

    // A transport whose events are recorded.
    std::unique_ptr<Transport> transport(std::chrono::milliseconds timeout = kReplyTimeout)
    {
        // true means the connection was lost but a later call may connect again, false that it is
        // over for good. Counting them apart lets a test show that one came without the other.
        return makeSocketTransport(
            owner, [this](bool interrupted) { (interrupted ? interruptions : invalidations).fetch_add(1); },
            socketPath, timeout);
    }

    static Request hello()
    {
        Request r;
        r.op = "hello";
        return r;
    }
    // The same name and port that the tests pass to Client::start. hasTxt is set although no
    // records are given.
    static Request reg()
    {
        Request r;
        r.op = "register";
        r.id = 1;
        r.name = "Mix:50000";
        r.port = 50000;
        r.hasTxt = true;
        return r;
    }

    TempDir dir;
    // Built from `dir`, so it must stay declared after it.
    std::string socketPath = dir.file("discoveryd.sock");
    SerialQueue owner{"test-owner"};
    std::atomic<int> interruptions{0};
    std::atomic<int> invalidations{0};
};

// A listener made by another user: bound by root in a root folder, then
// listening after the child dropped to `nobody`, so SO_PEERCRED says nobody.
struct ForeignListener {
    pid_t pid = -1;
    // Returns once the child is listening or has given up. The pipe carries that news: one byte
    // when listen() worked, end of file when the child exited early.
    explicit ForeignListener(const std::string& path)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid = ::fork();
        // The child never leaves this block: it exits or pauses for good, so it cannot run the
        // rest of the test a second time.
        if (pid == 0) {
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            // The order matters. bind() needs root's rights in the folder, setgid() must come
            // before setuid() because the right to change group goes with root, and listen() comes
            // last because it fixes the credentials the client will read.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::listen(fd, 4) != 0)
                ::_exit(1);
            (void)::write(ready[1], "x", 1);
            // Keeps the listening socket open until the destructor kills the child.
            for (;;)
                ::pause();
        }
        // The parent closes its own write end before reading. Otherwise a child that failed would
        // leave read() waiting for ever, since the pipe would still have a writer.
        char c;
        ::close(ready[1]);
        (void)::read(ready[0], &c, 1);
        ::close(ready[0]);
    }
    ~ForeignListener()
    {
        // pid stays -1 if pipe() or fork() failed, and kill(-1) as root would signal nearly every
        // process on the machine.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

// Client::start says hello first and registers only after an answer, so a daemon that stays silent
// is asked once and the whole cost is one reply limit.
TEST_F(DaemonSocket, ASilentDaemonCostsTenSecondsAndNoRegisterIsSent)
{
    FakeDaemon daemon(socketPath, [](const std::string&, const ipc::Dictionary&) { return answerOf(Answer::silent); });
    log::Capture log;
    Client client(transport());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.start("Mix:50000", 50000, {}));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(client.lastError(), "daemon unreachable");
    EXPECT_EQ(daemon.ops(), std::vector<std::string>{"hello"});
    // Half a second of slack below the 10 s limit. The upper bound is wide because it only has to
    // tell a bounded wait from a hang.
    EXPECT_GE(took, 9500ms) << "the production bound is 10 s";
    EXPECT_LT(took, 60s);
    EXPECT_TRUE(log.contains("hello: no reply in 10 s"));
}

// Replies are matched by message id, not by order of arrival. If order counted, the second call
// would take the hello's ok and `second.ok` would be true.
TEST_F(DaemonSocket, ALateReplyIsNeverTakenForTheNextCall)
{
    // The register's own answer is a refusal; the hello's answer, arriving
    // late and first, says ok.
    std::atomic<std::uint64_t> helloId{0};
    FakeDaemon daemon(socketPath, [&](const std::string& op, const ipc::Dictionary&) {
        return op == "hello" ? answerOf(Answer::silent) : refuse("port not listening");
    });
    auto t = transport(300ms);
    const Reply first = t->call(hello());
    EXPECT_FALSE(first.received);
    EXPECT_EQ(first.error, "timeout");
    // The id the daemon saw on the wire, needed to forge an answer to the call that has already
    // timed out.
    helloId = daemon.requests().at(0).id;

    daemon.setScript([&](const std::string&, const ipc::Dictionary&) {
        return refuse("port not listening");
    });
    // Must come before the second call: replyLate() returns after sending, so the stale ok is
    // ahead of the refusal on the same connection.
    daemon.replyLate(helloId.load());
    const Reply second = t->call(reg());
    EXPECT_TRUE(second.received);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "port not listening");
    EXPECT_EQ(daemon.accepted(), 1) << "a timeout keeps the connection";
}

// The script puts junk before the answer to the hello and to the register alike, so start()
// succeeds only if the client drops it twice and goes on waiting.
TEST_F(DaemonSocket, GarbageAndStrangersAreDroppedWhileTheRealReplyCounts)
{
    FakeDaemon daemon(socketPath, [](const std::string&, const ipc::Dictionary&) {
        return answerOf(Answer::garbageThenReply);
    });
    Client client(transport());
    EXPECT_TRUE(client.start("Mix:50000", 50000, {}));
    EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"hello", "register"}));
    const auto requests = daemon.requests();
    EXPECT_FALSE(requests[0].body.asDictionary()->contains("id")) << "hello carries the op only";
    // Two different ids are in play: the one inside the body names the registration and comes from
    // the caller, the one on the message pairs a reply with its request.
    EXPECT_EQ(requests[1].body.asDictionary()->getInt64("id"), 1);
    EXPECT_NE(requests[0].id, requests[1].id) << "every message has its own id";
}

// kill() closes the connections but leaves the listening socket, so the client can connect again
// at the same path.
TEST_F(DaemonSocket, ADaemonKilledMidStreamIsInterruptedAndTheNextCallStartsItAgain)
{
    FakeDaemon daemon(socketPath, [](const std::string&, const ipc::Dictionary&) { return accept(); });
    Client client(transport());
    ASSERT_TRUE(client.start("Mix:50000", 50000, {}));

    daemon.kill();
    // No call is running here, so the event shows that the transport watches its connection while
    // idle.
    ASSERT_TRUE(eventually([&] { return interruptions.load() == 1; })) << "noticed between calls";
    EXPECT_EQ(invalidations.load(), 0);
    EXPECT_TRUE(client.reRegister());
    EXPECT_EQ(daemon.accepted(), 2);
    // The new connection starts with a hello of its own before the register is repeated.
    EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"hello", "register", "hello", "register"}));
}

// The hello is accepted and the register is met by a closed connection, so the wait under test is
// the one for the register's reply.
TEST_F(DaemonSocket, ADaemonThatHangsUpMidCallEndsTheWaitAtOnce)
{
    FakeDaemon daemon(socketPath, [](const std::string& op, const ipc::Dictionary&) {
        return op == "register" ? answerOf(Answer::hangUp) : accept();
    });
    // A reply timeout far beyond the test's patience: only the hang-up can
    // end the call.
    Client client(transport(std::chrono::hours(1)));
    EXPECT_FALSE(client.start("Mix:50000", 50000, {}));
    EXPECT_EQ(client.lastError(), "daemon unreachable");
    EXPECT_TRUE(eventually([&] { return interruptions.load() == 1; }));

    daemon.setScript([](const std::string&, const ipc::Dictionary&) { return accept(); });
    EXPECT_TRUE(client.reRegister()) << "the next call connects again";
}

// With nothing at the path the failure is final: the event is an invalidation, and the transport
// refuses later calls even after a daemon has appeared there.
TEST_F(DaemonSocket, AMissingSocketIsInvalidForGood)
{
    // Compared with a starting value, so connections held elsewhere in the process do not matter.
    const int before = openConnectionsForTesting();
    auto t = transport();
    // A transport counts as open from its creation, before any call has connected it.
    EXPECT_EQ(openConnectionsForTesting(), before + 1);
    log::Capture log;
    EXPECT_FALSE(t->call(hello()).received);
    ASSERT_TRUE(eventually([&] { return invalidations.load() == 1; }));
    EXPECT_EQ(openConnectionsForTesting(), before);
    EXPECT_TRUE(log.contains("hello: connection error (daemon not installed or lookup denied)"));

    FakeDaemon late(socketPath, [](const std::string&, const ipc::Dictionary&) { return accept(); });
    EXPECT_FALSE(t->call(hello()).received) << "an invalid connection stays invalid";
    // Not even a connection attempt reached the new daemon.
    EXPECT_EQ(late.accepted(), 0);
    t.reset();
    // The invalidation already took this transport off the count, so destroying it must not take
    // it off again.
    EXPECT_EQ(openConnectionsForTesting(), before);
}

// Three ways in which the socket could belong to someone other than root. Each must be refused
// before a request is sent, and with an invalidation, so the client does not keep trying.
TEST_F(DaemonSocket, ADaemonThatIsNotRootsIsRefused)
{
    struct Case {
        const char* what;
        std::function<void(TempDir&, const std::string&)> arrange;
    };
    // What a case sets up must outlive its arrange function, so it is kept here until the end of
    // the round.
    std::vector<std::unique_ptr<ForeignListener>> foreign;
    std::vector<std::unique_ptr<FakeDaemon>> daemons;
    const Case cases[] = {
        {"listener of another user",
         [&](TempDir&, const std::string& path) { foreign.push_back(std::make_unique<ForeignListener>(path)); }},
        {"folder owned by another user",
         [&](TempDir& d, const std::string& path) {
             // The daemon itself runs as root here; the owner of the folder alone must be enough
             // for a refusal.
             daemons.push_back(std::make_unique<FakeDaemon>(path));
             ASSERT_EQ(::chown(d.path.c_str(), kNobody, kNobody), 0);
         }},
        {"folder writable by others",
         [&](TempDir& d, const std::string& path) {
             // Mode 01777 is that of /tmp. The sticky bit does not make a folder that anyone can
             // write to acceptable.
             daemons.push_back(std::make_unique<FakeDaemon>(path));
             ASSERT_EQ(::chmod(d.path.c_str(), 01777), 0);
         }},
    };
    for (const auto& c : cases) {
        TempDir d;
        const std::string path = d.file("discoveryd.sock");
        c.arrange(d, path);
        std::atomic<int> invalid{0};
        log::Capture log;
        auto t = makeSocketTransport(owner, [&](bool interrupted) { invalid += interrupted ? 0 : 1; }, path);
        EXPECT_FALSE(t->call(hello()).received) << c.what;
        EXPECT_TRUE(log.contains("daemon socket refused: ")) << c.what;
        EXPECT_TRUE(eventually([&] { return invalid.load() == 1; })) << c.what;
        for (auto& fake : daemons)
            EXPECT_EQ(fake->ops().size(), 0u) << c.what << ": nothing was sent";
        t.reset();
        (void)owner.sync([] {}); // the queued events refer to `invalid`
        // Cleared in each round while the folder still exists, and so that the check of ops()
        // above looks only at the daemon of its own case.
        foreign.clear();
        daemons.clear();
    }
}

// A daemon socket whose listener never accepts and whose backlog
// (listen(fd, 0): one) holds a pending connection: a connect waits until
// the listener accepts. close() frees a connect that would wait for good.
struct StuckListener {
    // Set to -1 by close(), which returnsWithin() and the destructor both call; without that the
    // second call could close a descriptor reused by something else.
    int listener = -1;
    int pending = -1;
    explicit StuckListener(const std::string& path)
    {
        ipc::ListenOptions options;
        options.backlog = 0;
        auto fd = ipc::listenOnPath(path, options);
        if (!fd)
            throw std::runtime_error(fd.error().text);
        listener = *fd;
        // Succeeds with no accept(), because the kernel completes a connection as soon as it fits
        // the backlog. It then holds the only slot.
        auto first = ipc::connectToPath(path, 1s);
        if (!first)
            throw std::runtime_error(first.error().text);
        pending = *first;
    }
    void close()
    {
        if (listener >= 0)
            ::close(listener);
        listener = -1;
    }
    ~StuckListener()
    {
        close();
        ::close(pending);
    }
};

// Runs `work` on a thread; true when it returned within `limit`. Past the
// limit the listener is closed so the thread ends and the test can fail.
bool returnsWithin(std::chrono::milliseconds limit, StuckListener& stuck, const std::function<void()>& work,
                   std::chrono::steady_clock::duration* took = nullptr)
{
    std::atomic<bool> done{false};
    const auto began = std::chrono::steady_clock::now();
    std::thread t([&] {
        work();
        done = true;
    });
    const bool inTime = eventually([&] { return done.load(); }, limit);
    // Taken before the listener is closed, so it measures what the work needed without that help.
    if (took)
        *took = std::chrono::steady_clock::now() - began;
    stuck.close();
    // The thread refers to `done` and `work` in this frame, so it must have ended before the
    // function returns.
    t.join();
    return inTime;
}

// A connect that gets no accept is a timeout, not a missing daemon: each call spends its own 300
// ms, about 600 ms for the two, and the transport stays usable.
TEST_F(DaemonSocket, AListenerThatNeverAcceptsCostsOneBoundAndCountsAsInterrupted)
{
    StuckListener stuck(socketPath);
    auto t = transport(300ms);
    log::Capture log;
    Reply first, second;
    ASSERT_TRUE(returnsWithin(5s, stuck, [&] {
        first = t->call(hello());
        second = t->call(reg());
    })) << "the connect waited for an accept that never comes";
    for (const Reply& r : {first, second}) {
        EXPECT_FALSE(r.received);
        EXPECT_EQ(r.error, "timeout");
    }
    EXPECT_TRUE(eventually([&] { return interruptions.load() == 2; })) << "each call tried again";
    EXPECT_EQ(invalidations.load(), 0);
    // The log gives whole seconds, so 300 ms shows as 0.
    EXPECT_TRUE(log.contains("hello: no reply in 0 s"));
}

// The advertiser's queued attempt, its stop and the prewarm's release each
// end within the production bounds: 10 s for the daemon call, about 1 s for
// the prewarm connect; the attempt then falls back in process. A stop pressed
// while the connect waits gives it up at once, and nothing is published in
// process.
TEST_F(DaemonSocket, AListenerThatNeverAcceptsNeverHangsTheAdvertiser)
{
    const std::string unit = dir.file("sonvale-discoveryd.socket");
    std::ofstream(unit) << "[Socket]\n";
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped while it connects" : "left to its bound");
        // A path for each round, since StuckListener leaves its socket file behind.
        const std::string path = dir.file(stopped ? "stopped.sock" : "bound.sock");
        StuckListener stuck(path);
        setDaemonPathsForTesting(path, unit);
        log::Capture log;
        std::chrono::steady_clock::duration took{};
        bool gaveUp = false;
        bool advertisedInProcess = false;
        const bool inTime = returnsWithin(
            20s, stuck,
            [&] {
                BonjourAdvertiser advertiser;
                // Stands in for the real in-process registration and reports success, so the
                // fallback can be seen in the log alone.
                advertiser.setInProcessRegisterForTesting([] { return 0; });
                advertiser.startAdvertising("Mix", 50000, {});
                if (stopped) {
                    // Once the connect waits.
                    std::this_thread::sleep_for(200ms);
                    advertiser.stopAdvertising([] {});
                }
                // The attempt runs on the advertiser's queue; the log can be judged only once it
                // is through.
                advertiser.flushForTesting();
                gaveUp = log.contains("daemon not used (daemon unreachable)");
                advertisedInProcess = log.contains("advertising in-process");
                advertiser.stopAdvertising();
            },
            &took);
        ASSERT_TRUE(inTime) << "the advertiser waited for an accept that never comes";
        // About 10 s for the daemon call plus about 1 s for the prewarm, with some slack on either
        // side.
        if (!stopped) {
            EXPECT_GE(took, 9500ms) << "the production bound is 10 s";
            EXPECT_LT(took, 13s);
        }
        // The two rounds are opposites: left alone, the attempt times out and falls back; stopped,
        // it is abandoned and neither happens.
        EXPECT_EQ(gaveUp, !stopped);
        EXPECT_EQ(advertisedInProcess, !stopped);
        EXPECT_EQ(log.contains("hello: no reply in 10 s"), !stopped);
        EXPECT_EQ(log.contains("hello: abandoned"), stopped);
        EXPECT_TRUE(log.contains("prewarm hello failed after"));
    }
    setDaemonPathsForTesting({}, {});
}

// Either unit file is enough. Only a file that is surely absent counts as not installed: a path
// below a regular file fails with ENOTDIR, not ENOENT, and is taken as installed. The environment
// switch overrides both.
TEST(DaemonInstalled, TheSocketUnitInEitherFolderDecides)
{
    // The install script's folder and a package's.
    TempDir script, package;
    const std::string present = script.file("sonvale-discoveryd.socket");
    std::ofstream(present) << "[Socket]\n";
    const std::string packaged = package.file("sonvale-discoveryd.socket");
    std::ofstream(packaged) << "[Socket]\n";
    const std::string absent = script.file("absent.socket");
    const struct {
        const char* what;
        std::string unit;
        std::string packagedUnit;
        bool off;
        bool installed;
    } cases[] = {
        {"absent from both", absent, package.file("absent.socket"), false, false},
        {"installed by the script", present, package.file("absent.socket"), false, true},
        {"installed by a package", absent, packaged, false, true},
        {"unreadable for another reason than absence", present + "/below-a-file", {}, false, true},
        {"unreadable in the package's folder", absent, packaged + "/below-a-file", false, true},
        {"present but switched off", present, packaged, true, false},
    };
    for (const auto& c : cases) {
        if (c.off)
            ::setenv("SONVALE_DISCOVERYD", "off", 1);
        else
            ::unsetenv("SONVALE_DISCOVERYD");
        // The variable is set or cleared in every round, so neither the caller's environment nor
        // the round before can decide the result.
        setDaemonPathsForTesting({}, c.unit, c.packagedUnit);
        EXPECT_EQ(daemonInstalled(), c.installed) << c.what;
    }
    ::unsetenv("SONVALE_DISCOVERYD");
    setDaemonPathsForTesting({}, {});
    EXPECT_EQ(daemonSocketPath(), kDaemonSocketPath);
    // Spelled out so that changing a constant without the matching install folder fails here.
    EXPECT_STREQ(kDaemonUnitPath, "/etc/systemd/system/sonvale-discoveryd.socket");
    EXPECT_STREQ(kPackagedDaemonUnitPath, "/lib/systemd/system/sonvale-discoveryd.socket");
}

// prewarmDiscoveryDaemon(true) takes a reference and false gives one back. One connection serves
// all the references and lasts as long as there is one.
TEST(DaemonPrewarm, TheFirstReferenceSaysHelloAndTheLastClosesIt)
{
    if (::geteuid() != 0)
        GTEST_FAIL() << "run as root (CI does)";
    TempDir dir;
    const std::string socketPath = dir.file("discoveryd.sock");
    const std::string unit = dir.file("sonvale-discoveryd.socket");
    FakeDaemon daemon(socketPath, [](const std::string&, const ipc::Dictionary&) { return accept(); });
    log::Capture log;

    setDaemonPathsForTesting(socketPath, unit);
    prewarmDiscoveryDaemon(true);
    prewarmDiscoveryDaemon(false);
    EXPECT_EQ(daemon.accepted(), 0) << "not installed: no connection";

    // Creating the file between two calls is enough, so the earlier answer was not remembered.
    std::ofstream(unit) << "[Socket]\n";
    prewarmDiscoveryDaemon(true);
    prewarmDiscoveryDaemon(true);
    // The hello runs in the background; its log line marks the end of it.
    ASSERT_TRUE(eventually([&] { return log.count("prewarm hello ") == 1; }));
    EXPECT_EQ(daemon.ops(), std::vector<std::string>{"hello"});
    EXPECT_EQ(daemon.accepted(), 1);

    prewarmDiscoveryDaemon(false);
    EXPECT_EQ(daemon.closedByPeer(), 0) << "one reference left keeps the connection";
    prewarmDiscoveryDaemon(false);
    EXPECT_TRUE(eventually([&] { return daemon.closedByPeer() == 1; }));
    // If the count could fall below zero, a later first reference would not bring it to one.
    prewarmDiscoveryDaemon(false); // below zero: nothing
    EXPECT_EQ(daemon.accepted(), 1);
    setDaemonPathsForTesting({}, {});
}
