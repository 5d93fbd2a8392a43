/*
 * Drives a whole Service in one process against fake ports and checks what its clients, the DNS-SD
 * side, the interface list and the log see. Each test builds its own Daemon, connects fake peers
 * and sends requests through them. Nothing is handled until the fake queue runs, and timers and
 * rate limits move only when the queue's clock is advanced, so counts and deadlines can be checked
 * exactly. Peers outlive their connection and keep the replies and flags that the assertions read.
 */
#include "discoveryd/Service.h"

#include "FakePorts.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sonvale::discoveryd;
using sonvale::ipc::Dictionary;
using sonvale::ipc::Value;
using std::chrono::milliseconds;
namespace fake = sonvale::discoveryd::fake;

// The group the default policy admits. connect() gives it to peers by default, so a test that
// wants the policy to refuse has to pass another gid.
constexpr gid_t kAudioGid = 29;
// dns_sd's kDNSServiceErr_ServiceNotRunning. As a callback error it makes the service replace its
// shared connection; -65537, also tried below, does not.
constexpr std::int32_t kServiceNotRunning = -65563;

// Elements of an initializer_list are const, so keys and values go in as copies; only the finished
// dictionary is moved.
Value request(std::initializer_list<std::pair<std::string, Value>> fields)
{
    Dictionary d;
    for (const auto& [k, v] : fields)
        d.insert(k, v);
    return Value::dictionary(std::move(d));
}

Value hello()
{
    return request({{"op", Value::string("hello")}});
}

// A valid register request with defaults, so a test spells out only what it is about. Ids belong
// to the client: several peers hold id 1 at once, even with the same name and port, without
// clashing.
Value reg(std::int64_t id, std::int64_t port = 8080, std::string name = "Final Mix:8080")
{
    Dictionary txt;
    txt.insert("codec", Value::string("opus"));
    return request({{"op", Value::string("register")}, {"id", Value::int64(id)}, {"name", Value::string(name)},
        {"port", Value::int64(port)}, {"txt", Value::dictionary(txt)}});
}

// Holds no name or port, so it needs an id the same client has registered; otherwise the answer is
// "unknown id".
Value update(std::int64_t id, std::string codec)
{
    Dictionary txt;
    txt.insert("codec", Value::string(codec));
    return request({{"op", Value::string("update")}, {"id", Value::int64(id)}, {"txt", Value::dictionary(txt)}});
}

// Succeeds for an id that was never registered too, which makes it a filler message for tests that
// must spare the log's budget. Id 0 is refused as invalid.
Value unreg(std::int64_t id)
{
    return request({{"op", Value::string("unregister")}, {"id", Value::int64(id)}});
}

// "ok", or the refusal text, of a reply; "none" when there is none.
std::string outcome(const fake::Peer& peer, std::size_t index)
{
    // A missing reply is a result the tests expect: a refused peer, a pending probe and a message
    // over the rate all show up this way.
    if (index >= peer.replies.size())
        return "none";
    const auto& m = peer.replies[index];
    EXPECT_TRUE(m.isReply);
    const Dictionary* d = m.body.asDictionary();
    if (d == nullptr)
        return "not a dictionary";
    EXPECT_EQ(d->getInt64("version"), 1);
    // Only ok set to true counts as success; anything else falls through to the error text.
    if (d->getBool("ok") == true)
        return "ok";
    const std::string* e = d->getString("error");
    return e ? *e : "refused without text";
}

// For replies that come after ask() has returned, such as that of a register whose probe is
// finished later.
std::string last(const fake::Peer& peer)
{
    return peer.replies.empty() ? "none" : outcome(peer, peer.replies.size() - 1);
}

// A Service with its ports faked. Members are destroyed in reverse order, so service, declared
// after the fakes, goes while they still exist. The exit callback and the fakes' queue pointers
// hold addresses inside this object, so a Daemon must stay where it was built.
struct Daemon {
    fake::Queue queue;
    fake::Interfaces interfaces;
    fake::DnsSdService dnssd;
    fake::Probe probe;
    sonvale::log::Capture log;
    // Counts the calls instead of ending the process, so a test can tell one exit from two.
    int exits = 0;
    std::unique_ptr<Service> service;

    explicit Daemon(PeerPolicy policy = PeerPolicy("audio", kAudioGid))
    {
        dnssd.queue = &queue;
        probe.queue = &queue;
        // With a single interface a published registration is one live service, so live() can be
        // compared with registrationCount() until a test adds another.
        interfaces.add("eth0", 2);
        service = std::make_unique<Service>(
            ServicePorts{queue, queue, interfaces, dnssd, probe, [this] { ++exits; }}, std::move(policy));
        service->start(0);
        queue.run();
    }

    // Returns once the daemon has admitted or refused the peer. The test shares the peer with the
    // link handed to the service, so started, destroyed and the replies stay readable after the
    // service drops the connection.
    std::shared_ptr<fake::Peer> connect(uid_t uid = 1000, gid_t gid = kAudioGid, std::vector<gid_t> groups = {})
    {
        auto peer = std::make_shared<fake::Peer>();
        peer->queue = &queue;
        peer->credentials.pid = static_cast<pid_t>(4000 + nextPid++);
        peer->credentials.uid = uid;
        peer->credentials.gid = gid;
        peer->credentials.groups = std::move(groups);
        service->acceptPeer(std::make_unique<fake::Link>(peer));
        queue.run();
        return peer;
    }

    // Sends and lets the daemon run; the reply of this request.
    std::string ask(fake::Peer& peer, Value body)
    {
        // The first reply from this index on is taken as the answer. If an earlier request of the
        // peer were still waiting, its reply would be mistaken for this one, so call ask() only on
        // a peer with nothing pending.
        const std::size_t before = peer.replies.size();
        peer.send(std::move(body));
        queue.run();
        return peer.replies.size() > before ? outcome(peer, before) : "none";
    }

    int nextPid = 0;
};

TEST(DaemonService, ThirtyThirdClientIsRefusedWithoutReplyAndAdmittedAfterOneLeaves)
{
    Daemon d;
    std::vector<std::shared_ptr<fake::Peer>> peers;
    // The 31 ordinary clients split into 16 for uid 1000 and 15 for uid 1001, which just fits the
    // limit of 16 clients per user.
    for (int i = 0; i < 32; ++i)
        peers.push_back(d.connect(i == 31 ? 0 : 1000 + i % 2)); // the last slot is root's
    EXPECT_EQ(d.service->clientCount(), 32u);

    d.queue.advance(milliseconds(3000)); // the log's bucket refills after 32 "peer pid" lines
    // Root, so that neither the policy, the per-user limit nor the slot kept for root can be the
    // cause: only the total of 32 is.
    auto extra = d.connect(0, 0);
    EXPECT_FALSE(extra->started);
    EXPECT_TRUE(extra->destroyed);
    extra->send(hello());
    d.queue.run();
    EXPECT_TRUE(extra->replies.empty());
    EXPECT_EQ(d.log.count("clients connected"), 1);
    EXPECT_TRUE(d.log.contains("refusing peer pid " + std::to_string(extra->credentials.pid) + ": 32 clients connected"));

    peers[31]->close();
    d.queue.run();
    EXPECT_EQ(d.service->clientCount(), 31u);
    // Root again, because with 31 clients connected the one free slot takes nobody else.
    auto admitted = d.connect(0, 0);
    EXPECT_TRUE(admitted->started);
    EXPECT_EQ(d.ask(*admitted, hello()), "ok");
}

TEST(DaemonService, PeerPolicyDecidesWhoIsAdmitted)
{
    // The supplementary-group row has a primary group other than audio, so it fails if only the
    // primary gid is compared. The rows get a daemon each, so every client count starts at zero.
    const struct {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool admitted;
    } cases[] = {
        {"root", 0, 0, {}, true},
        {"audio as primary group", 1000, kAudioGid, {}, true},
        {"audio as supplementary group", 1000, 1000, {27, kAudioGid}, true},
        {"another user", 1000, 1000, {27, 100}, false},
        {"nobody", 65534, 65534, {}, false},
    };
    for (const auto& c : cases) {
        Daemon d;
        auto peer = d.connect(c.uid, c.gid, c.groups);
        EXPECT_EQ(peer->started, c.admitted) << c.what;
        EXPECT_EQ(d.ask(*peer, hello()), c.admitted ? "ok" : "none") << c.what;
        EXPECT_EQ(d.service->clientCount(), c.admitted ? 1u : 0u) << c.what;
    }

    // Turned-away peers that come back in a loop do not flood the log.
    Daemon flood;
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(flood.connect(1000, 1000)->started);
    // All 100 refusals come from uid 1000 at one instant, so only that user's half of the 64-line
    // budget is written. Each peer has a new pid, which shows that reconnecting does not earn
    // fresh lines.
    EXPECT_EQ(flood.log.count("not root and not in group audio"), 32);
    EXPECT_TRUE(flood.connect(0, 0)->started);

    // A group the system does not know admits root alone, never everyone.
    Daemon noGroup(PeerPolicy("no-such-group", std::nullopt));
    EXPECT_FALSE(noGroup.connect(1000, 1000)->started);
    EXPECT_TRUE(noGroup.connect(0, 0)->started);
}

TEST(DaemonService, RegistrationLimitsPerClientAndInAll)
{
    Daemon d;
    std::vector<std::shared_ptr<fake::Peer>> peers;
    // Two uids with four clients each: 4 x 8 = 32 registrations per user and 64 in all, so both
    // limits are reached exactly and neither is exceeded.
    for (int c = 0; c < 8; ++c) {
        peers.push_back(d.connect(1000 + c % 2));
        for (int id = 1; id <= 8; ++id)
            ASSERT_EQ(d.ask(*peers.back(), reg(id, 2000 + c)), "ok") << c << " " << id;
    }
    EXPECT_EQ(d.service->registrationCount(), 64u);
    // This client is at its own limit, its user's and the total all at once; the answer shows that
    // the client's own limit is reported first.
    EXPECT_EQ(d.ask(*peers[0], reg(9)), "too many registrations for this client");

    // A third uid without registrations, so that only the total can refuse it.
    auto ninth = d.connect(1002);
    EXPECT_EQ(d.ask(*ninth, reg(1)), "too many registrations");
    EXPECT_EQ(d.service->registrationCount(), 64u);
    // Checked in order: the id comes before the counts.
    EXPECT_EQ(d.ask(*peers[0], reg(8)), "id already registered");

    EXPECT_EQ(d.ask(*peers[0], unreg(3)), "ok");
    EXPECT_EQ(d.ask(*ninth, reg(1)), "ok");
    EXPECT_EQ(d.dnssd.live(), 64);
}

// One permitted local user must not lock the others out: a uid other than
// root holds at most half the client slots and half the registrations, and
// root always finds a slot.
TEST(DaemonService, NoUserTakesMoreThanHalfAndRootAlwaysGetsIn)
{
    Daemon d;
    std::vector<std::shared_ptr<fake::Peer>> peers;
    for (int i = 0; i < 16; ++i)
        peers.push_back(d.connect(1000));
    d.queue.advance(milliseconds(3000)); // the log's bucket refills
    auto seventeenth = d.connect(1000);
    EXPECT_FALSE(seventeenth->started);
    EXPECT_TRUE(d.log.contains("refusing peer pid " + std::to_string(seventeenth->credentials.pid) +
                               " uid 1000: 16 clients of this user connected"));

    // Brings the count to 31, where the last slot is at stake. Uid 1002 has no client yet, so its
    // refusal cannot come from its own limit.
    for (int i = 0; i < 15; ++i)
        peers.push_back(d.connect(1001));
    EXPECT_EQ(d.service->clientCount(), 31u);
    d.queue.advance(milliseconds(3000));
    auto third = d.connect(1002);
    EXPECT_FALSE(third->started) << "the last slot is root's";
    EXPECT_TRUE(d.log.contains("uid 1002: the last slot is kept for root"));
    auto root = d.connect(0, 0);
    EXPECT_TRUE(root->started);
    EXPECT_EQ(d.ask(*root, hello()), "ok");

    // Registrations: 32 for uid 1000 (four clients of 8), then its fifth
    // client is refused while another user still registers.
    for (int c = 0; c < 4; ++c)
        for (int id = 1; id <= 8; ++id)
            ASSERT_EQ(d.ask(*peers[c], reg(id, 2000 + c)), "ok") << c << " " << id;
    // peers[0] to peers[15] belong to uid 1000 and peers[16] is the first of uid 1001. The 34
    // below is 32 + 1 + 1.
    EXPECT_EQ(d.ask(*peers[4], reg(1)), "too many registrations for this user");
    EXPECT_EQ(d.ask(*peers[16], reg(1)), "ok");
    EXPECT_EQ(d.ask(*root, reg(1)), "ok");
    EXPECT_EQ(d.service->registrationCount(), 34u);

    // A register waiting on its probe meets the user's limit again.
    EXPECT_EQ(d.ask(*peers[0], unreg(1)), "ok");
    d.probe.table[{AF_INET, 9000}] = std::nullopt;
    EXPECT_EQ(d.ask(*peers[5], reg(1, 9000)), "none");
    EXPECT_EQ(d.ask(*peers[4], reg(1)), "ok");
    d.probe.finish(9000, 0);
    d.queue.run();
    EXPECT_EQ(last(*peers[5]), "too many registrations for this user");
}

// A message flagged as a reply is no request: refused, whatever it holds.
TEST(DaemonService, AMessageFlaggedAsAReplyIsRefused)
{
    Daemon d;
    auto peer = d.connect();
    // The second argument asks for a reply, the third sets the reply flag. Both messages are
    // refused and logged, but only the first wanted an answer, hence one reply and two log lines.
    peer->send(reg(1), true, true);
    peer->send(hello(), false, true);
    d.queue.run();
    ASSERT_EQ(peer->replies.size(), 1u);
    EXPECT_EQ(outcome(*peer, 0), "not a request");
    EXPECT_EQ(d.service->registrationCount(), 0u);
    EXPECT_EQ(d.dnssd.live(), 0);
    EXPECT_EQ(d.log.count("message refused: not a request"), 2);
    EXPECT_EQ(d.ask(*peer, hello()), "ok");
}

// The lines admitted peers cause per event share the refusals' bucket:
// connecting and closing in a loop, or never reading the replies.
TEST(DaemonService, PerEventLinesOfPermittedPeersAreRateLimited)
{
    Daemon d;
    // connect() runs the queue and close() does not, so a hang-up is handled during the next
    // connect() and the last one by the run below. Clients therefore never pile up to the per-user
    // limit.
    for (int i = 0; i < 200; ++i)
        d.connect()->close();
    d.queue.run();
    EXPECT_EQ(d.service->clientCount(), 0u);
    const int connected = d.log.count("peer pid ");
    const int closed = d.log.count("peer closed");
    EXPECT_GT(connected, 0);
    EXPECT_LE(connected + closed, 32) << "the bucket's burst";

    d.queue.advance(milliseconds(10000)); // the bucket refills
    d.log.clear();
    std::vector<std::shared_ptr<fake::Peer>> deaf;
    for (int c = 0; c < 10; ++c) {
        deaf.push_back(d.connect());
        deaf.back()->sendError = EAGAIN;
        // 30 messages stay under the 32 a client may send at once. More would disconnect the
        // clients, and the test is about replies that cannot be delivered.
        for (int i = 0; i < 30; ++i)
            deaf.back()->send(hello());
    }
    d.queue.run();
    EXPECT_GT(d.log.count("reply dropped: errno 11"), 0);
    EXPECT_LE(d.log.count("peer pid ") + d.log.count("reply dropped"), 32);
    // A second later the bucket lets some through again.
    d.queue.advance(milliseconds(1000));
    d.log.clear();
    for (int i = 0; i < 10; ++i)
        deaf[0]->send(hello());
    d.queue.run();
    EXPECT_GT(d.log.count("reply dropped"), 0);
    EXPECT_LE(d.log.count("reply dropped"), 16);
}

TEST(DaemonService, BurstOfThirtyThreeClosesTheClientAndWithdrawsItsServices)
{
    Daemon d;
    auto peer = d.connect();
    ASSERT_EQ(d.ask(*peer, reg(1)), "ok");
    ASSERT_EQ(d.dnssd.live(), 1);

    // 31 more at one instant: 32 messages in all so far, still allowed.
    // (Requests that log nothing, so the log's budget has room for the
    // disconnect.)
    for (int i = 0; i < 31; ++i)
        peer->send(unreg(100));
    d.queue.run();
    // One reply for the register and 31 for the unregisters of an unknown id.
    EXPECT_EQ(peer->replies.size(), 32u);
    EXPECT_FALSE(peer->cancelled);

    // The clock has not moved since the first message, so nothing was earned back. This one ends
    // the connection, and the registration goes with it.
    peer->send(hello());
    d.queue.run();
    EXPECT_EQ(peer->replies.size(), 32u) << "the 33rd gets no reply";
    EXPECT_TRUE(peer->cancelled);
    EXPECT_TRUE(peer->destroyed);
    EXPECT_EQ(d.service->clientCount(), 0u);
    EXPECT_EQ(d.service->registrationCount(), 0u);
    EXPECT_EQ(d.dnssd.live(), 0);
    EXPECT_TRUE(d.log.contains("over the message rate, disconnecting"));
}

// Every line a client causes comes out of one budget for the daemon, of
// which one user takes at most half, however many connections it opens;
// what is held back is counted in a summary line. avahi's going and return
// are always told.
TEST(DaemonService, AFloodOfClientLinesKeepsToItsBudgetAndAdminLinesAlwaysShow)
{
    // Adds up the numbers the summary lines begin with, so a line starting "120 lines suppressed"
    // gives 120. The sum is needed because one flood can be spread over several summaries.
    const auto suppressedIn = [](const sonvale::log::Capture& log) {
        unsigned long long n = 0;
        for (const auto& e : log.entries())
            if (const auto at = e.line.find(" lines suppressed"); at != std::string::npos)
                n += std::stoull(e.line.substr(0, at));
        return n;
    };
    // Connect, 31 hellos, close: the loop, every 10 ms for 10 s.
    const struct {
        const char* what;
        std::vector<uid_t> flooders;
        int budget; // lines at most: the burst, then the rate, over 10 s
    } cases[] = {
        {"one user: half the budget", {1000}, 32 + 4 * 10 + 1},
        {"three users: the whole budget", {1000, 1002, 0}, 64 + 8 * 10 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Daemon d;
        d.interfaces.add("wlan0", 3);
        auto other = d.connect(1001);
        ASSERT_EQ(d.ask(*other, reg(1)), "ok");
        // Long enough to refill what the set-up used of the budget; clear() then drops its lines,
        // so counting starts from a full bucket and an empty log.
        d.queue.advance(milliseconds(20000));
        d.log.clear();

        int caused = 0;
        for (int step = 0; step < 1000; ++step) {
            for (const uid_t uid : c.flooders) {
                auto p = d.connect(uid, uid == 0 ? 0 : kAudioGid);
                // 31 hellos keep each connection under the burst of 32, so it causes exactly 33
                // lines: 33,000 over the 1000 steps for one flooder, 99,000 for three.
                for (int i = 0; i < 31; ++i)
                    p->send(hello());
                p->close();
                caused += 33; // "peer pid", 31 hellos, "peer closed"
            }
            if (step == 300)
                d.dnssd.goAway("Daemon connection failed");
            // Only with a single flooder. Three of them can use up the whole budget, and then
            // another client's line may be held back.
            if (step == 500 && c.flooders.size() == 1) {
                EXPECT_EQ(d.ask(*other, update(7, "pcm")), "unknown id");
            }
            if (step == 600)
                d.dnssd.comeBack();
            d.queue.advance(milliseconds(10));
        }
        const int written = d.log.count("peer pid ") + d.log.count("hello from pid") + d.log.count("peer closed");
        EXPECT_LE(written, c.budget);
        EXPECT_GT(written, 0);
        EXPECT_LE(d.log.count("lines suppressed"), 1) << "one summary per 10 s";

        // The flood is over: the summary accounts for every client line held
        // back, the other client's too: two callback errors when avahi goes,
        // two "registered" when it is back, and the refused update.
        d.queue.advance(milliseconds(20000));
        const int otherCaused = 4 + (c.flooders.size() == 1 ? 1 : 0);
        int clientLines = 0;
        // Lines about avahi's state and the summaries themselves are not charged to clients, so
        // they stay out of this count.
        for (const auto& e : d.log.entries())
            clientLines += e.line.find("avahi") == std::string::npos &&
                                   e.line.find("lines suppressed") == std::string::npos
                               ? 1
                               : 0;
        // Written plus suppressed must equal caused: 33,000 + 5 = 33,005 with one flooder, 99,000
        // + 4 = 99,004 with three. A line dropped without being counted breaks the sum.
        EXPECT_EQ(suppressedIn(d.log) + static_cast<unsigned long long>(clientLines),
            static_cast<unsigned long long>(caused + otherCaused));

        EXPECT_EQ(d.log.count("avahi unavailable: Daemon connection failed"), 1);
        EXPECT_EQ(d.log.count("avahi is back: 1 registration republished"), 1);
        if (c.flooders.size() == 1) {
            // Another user's lines still have their share.
            EXPECT_TRUE(d.log.contains("update refused: unknown id"));
            EXPECT_TRUE(d.log.contains("registered <private> port 8080"));
        }
    }
}

TEST(DaemonService, SustainedRateIsSixteenPerSecond)
{
    Daemon d;
    auto peer = d.connect();
    // Uses up the burst, so the loop below lives on the sustained rate alone.
    for (int i = 0; i < 32; ++i)
        peer->send(hello());
    d.queue.run();
    // 62.5 ms earns one message; 8 per half second keeps the client.
    for (int i = 0; i < 40; ++i) {
        // 63 ms at 16 a second earns 1.008 messages. After 40 rounds the surplus is only 0.32, so
        // no spare message can hide a rate that is too low.
        d.queue.advance(milliseconds(63));
        ASSERT_EQ(d.ask(*peer, hello()), "ok") << i;
    }
    EXPECT_FALSE(peer->cancelled);
}

TEST(DaemonService, LoopbackProbeTriesIpv4ThenIpv6)
{
    // A table value is the errno the connect ends with, 0 for success; 111 and 110 are Linux's
    // ECONNREFUSED and ETIMEDOUT. The first row expects a single attempt, so IPv6 must not be
    // tried once IPv4 has answered. A timeout counts like a refusal: IPv6 still gets its turn.
    const struct {
        const char* what;
        std::optional<int> v4;
        std::optional<int> v6;
        const char* reply;
        int attempts;
        const char* logged;
    } cases[] = {
        {"IPv4 listens", 0, ECONNREFUSED, "ok", 1, nullptr},
        {"only ::1 listens", ECONNREFUSED, 0, "ok", 2, "port 8080 IPv4 loopback connect errno 111"},
        {"nothing listens", ECONNREFUSED, ECONNREFUSED, "port not listening", 2,
            "port 8080 IPv6 loopback connect errno 111"},
        {"IPv4 backlog full, times out", ETIMEDOUT, 0, "ok", 2, "port 8080 IPv4 loopback connect errno 110"},
    };
    for (const auto& c : cases) {
        Daemon d;
        d.probe.table[{AF_INET, 8080}] = c.v4;
        d.probe.table[{AF_INET6, 8080}] = c.v6;
        auto peer = d.connect();
        EXPECT_EQ(d.ask(*peer, reg(1)), c.reply) << c.what;
        EXPECT_EQ(d.probe.attempts.size(), static_cast<std::size_t>(c.attempts)) << c.what;
        EXPECT_EQ(d.probe.attempts[0]->family, AF_INET) << c.what;
        if (c.logged) {
            EXPECT_TRUE(d.log.contains(c.logged)) << c.what;
        }
        const bool accepted = std::string(c.reply) == "ok";
        EXPECT_EQ(d.service->registrationCount(), accepted ? 1u : 0u) << c.what;
        EXPECT_EQ(d.dnssd.live(), accepted ? 1 : 0) << c.what;
    }
}

TEST(DaemonService, SlowProbeHoldsOnlyItsOwnClientAndKeepsItsOrder)
{
    Daemon d;
    d.probe.table[{AF_INET, 9000}] = std::nullopt; // still connecting
    auto slow = d.connect();
    auto other = d.connect();

    slow->send(reg(1, 9000));
    // Has to wait behind the register. Handled at once, it would find no id 1 and be answered
    // "unknown id".
    slow->send(update(1, "pcm"));
    d.queue.run();
    EXPECT_TRUE(slow->replies.empty());

    // Everyone else is served meanwhile.
    EXPECT_EQ(d.ask(*other, hello()), "ok");
    EXPECT_EQ(d.ask(*other, reg(1, 8080)), "ok");

    d.probe.finish(9000, 0);
    d.queue.run();
    ASSERT_EQ(slow->replies.size(), 2u);
    EXPECT_EQ(outcome(*slow, 0), "ok");
    EXPECT_EQ(outcome(*slow, 1), "ok") << "the update waited for its registration";
    // The ids tie each reply to its request; two "ok" alone would not show the order.
    EXPECT_EQ(slow->replies[0].id, 1u);
    EXPECT_EQ(slow->replies[1].id, 2u);
    // The link must be reading once the held requests are done, or the client's next message would
    // not be taken.
    EXPECT_TRUE(slow->reading);
}

TEST(DaemonService, TotalLimitIsCheckedAgainAfterTheProbe)
{
    Daemon d;
    d.probe.table[{AF_INET, 9000}] = std::nullopt;
    auto slow = d.connect();
    slow->send(reg(1, 9000));
    d.queue.run();

    std::vector<std::shared_ptr<fake::Peer>> peers;
    for (int c = 0; c < 8; ++c) {
        // Uids 1001 and 1002 fill the total with 32 registrations each, while slow is uid 1000 and
        // holds none. Only the total can refuse it after the probe.
        peers.push_back(d.connect(1001 + c % 2));
        for (int id = 1; id <= 8; ++id)
            ASSERT_EQ(d.ask(*peers.back(), reg(id)), "ok");
    }
    d.probe.finish(9000, 0);
    d.queue.run();
    EXPECT_EQ(last(*slow), "too many registrations");
    EXPECT_EQ(d.service->registrationCount(), 64u);
}

TEST(DaemonService, ClientClosingDuringItsProbe)
{
    Daemon d;
    d.probe.table[{AF_INET, 9000}] = std::nullopt;
    auto peer = d.connect();
    peer->send(reg(1, 9000));
    d.queue.run();
    peer->close();
    d.queue.run();
    // The hang-up cancels the attempt. finish() then delivers a result anyway, and that must not
    // bring back a registration for a client that is gone.
    EXPECT_TRUE(d.probe.attempts.back()->cancelled);
    d.probe.finish(9000, 0);
    d.queue.run();
    EXPECT_EQ(d.service->clientCount(), 0u);
    EXPECT_EQ(d.service->registrationCount(), 0u);
    EXPECT_EQ(d.dnssd.live(), 0);
}

// A register whose client left while its port was checked (the hang-up not
// yet handled) publishes nothing, whichever address answered.
TEST(DaemonService, ARegisterFromAClientThatAlreadyLeftPublishesNothing)
{
    const struct {
        const char* what;
        std::optional<int> ipv4;
    } cases[] = {
        {"IPv4 answers", 0},
        {"IPv6 answers", ECONNREFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Daemon d;
        d.probe.table[{AF_INET, 8080}] = c.ipv4;
        d.probe.table[{AF_INET6, 8080}] = 0;
        auto peer = d.connect();
        peer->send(reg(1));
        // Register and hang-up are both queued before the daemon runs, so the probe can succeed
        // for a client that has already left.
        peer->close();
        d.queue.run();
        EXPECT_TRUE(d.dnssd.published.empty());
        // Neither the shared connection nor the interface watch may be started here: no
        // registration exists whose removal would stop them again.
        EXPECT_EQ(d.dnssd.connectionsMade, 0);
        EXPECT_FALSE(d.log.contains("register id"));
        EXPECT_TRUE(peer->replies.empty());
        EXPECT_EQ(d.service->clientCount(), 0u);
        EXPECT_EQ(d.service->registrationCount(), 0u);
        EXPECT_FALSE(d.service->watchingInterfaces());
    }
}

TEST(DaemonService, RefusalsAfterParsingChangeNothing)
{
    Daemon d;
    auto peer = d.connect();
    EXPECT_EQ(d.ask(*peer, update(1, "pcm")), "unknown id");
    EXPECT_EQ(d.ask(*peer, reg(1)), "ok");
    // Same id, other port: refused, not replaced. The first registration stays, as the counts
    // below confirm.
    EXPECT_EQ(d.ask(*peer, reg(1, 9000)), "id already registered");
    // Unregistering an unknown id is "ok" where updating one is refused, because the state it asks
    // for already holds.
    EXPECT_EQ(d.ask(*peer, unreg(42)), "ok");
    EXPECT_EQ(d.ask(*peer, request({{"op", Value::string("launch")}})), "unknown op");
    EXPECT_EQ(d.service->registrationCount(), 1u);
    EXPECT_EQ(d.dnssd.live(), 1);
    EXPECT_FALSE(peer->cancelled);

    const std::string pid = std::to_string(peer->credentials.pid);
    EXPECT_TRUE(d.log.contains("pid " + pid + " update refused: unknown id"));
    EXPECT_TRUE(d.log.contains("pid " + pid + " register refused: id already registered"));
    EXPECT_TRUE(d.log.contains("pid " + pid + " message refused: unknown op"));
}

TEST(DaemonService, RepliesAnswerTheirRequestAndOnlyWhenAsked)
{
    Daemon d;
    auto peer = d.connect();
    // A start away from the default shows that the reply carries the request's own id and not a
    // count of the daemon's.
    peer->nextId = 77;
    peer->send(hello());
    peer->send(hello(), false);
    peer->send(unreg(0), false);
    d.queue.run();
    ASSERT_EQ(peer->replies.size(), 1u);
    EXPECT_EQ(peer->replies[0].id, 77u);
    EXPECT_EQ(outcome(*peer, 0), "ok");
    EXPECT_TRUE(d.log.contains("refused: invalid id")) << "a refusal without reply context is still logged";
}

TEST(DaemonService, MalformedPacketIsLoggedAndTheConnectionStays)
{
    Daemon d;
    auto peer = d.connect();
    peer->sendMalformed();
    d.queue.run();
    EXPECT_TRUE(peer->replies.empty());
    EXPECT_TRUE(d.log.contains("message refused: bad magic"));
    EXPECT_EQ(d.ask(*peer, hello()), "ok");
    // Garbage counts against the rate like any message.
    for (int i = 0; i < 40; ++i)
        peer->sendMalformed();
    // With the first malformed packet and the hello this makes 42 messages at one instant, over
    // the 32 allowed.
    d.queue.run();
    EXPECT_TRUE(peer->cancelled);
}

TEST(DaemonService, RegistersOnEveryAdvertisableInterfaceThroughOneConnection)
{
    Daemon d;
    d.interfaces.add("wlan0", 3);
    d.interfaces.add("docker0", 4);
    d.interfaces.add("br-lan", 5);
    auto a = d.connect();
    auto b = d.connect();
    EXPECT_EQ(d.ask(*a, reg(1, 8080, "  Mix A ")), "ok");
    EXPECT_EQ(d.ask(*b, reg(1, 8081, "Mix B")), "ok");
    // docker0 is left out while the bridge br-lan is kept. Two registrations on these three
    // interfaces make the 6 live services below, all through one connection.
    EXPECT_EQ(d.service->interfaces(), (std::set<std::uint32_t>{2, 3, 5}));
    EXPECT_EQ(d.dnssd.connectionsMade, 1);
    EXPECT_EQ(d.dnssd.live(), 6);
    EXPECT_EQ(d.dnssd.liveOn(4), 0);
    EXPECT_EQ(d.dnssd.published[0].name, "Mix A");
    EXPECT_EQ(d.dnssd.published[0].port, 8080);
    // A TXT string starts with its length, here 10 bytes for codec=opus. The literal is split
    // because the c after \x0a is a hex digit and would be read as part of the escape.
    EXPECT_EQ(d.dnssd.published[0].txt, std::string("\x0a" "codec=opus"));
    EXPECT_TRUE(d.log.contains("register id 1 <private> port 8080 on 3 interfaces"));
    EXPECT_TRUE(d.log.contains("registered <private> port 8081"));
    // The name is the client's own text and must not reach the log; <private> stands in its place.
    for (const auto& e : d.log.entries())
        EXPECT_EQ(e.line.find("Mix"), std::string::npos) << e.line;
}

TEST(DaemonService, RegisterWithNoInterfaceThenTheInterfaceAppears)
{
    Daemon d;
    // Needs no notify(): the service is not watching while it has no registrations, and the first
    // one lists the interfaces afresh.
    d.interfaces.remove(2);
    auto peer = d.connect();
    EXPECT_EQ(d.ask(*peer, reg(1)), "ok");
    EXPECT_TRUE(d.log.contains("on 0 interfaces"));
    EXPECT_EQ(d.dnssd.live(), 0);
    EXPECT_TRUE(d.service->watchingInterfaces());

    d.interfaces.add("enp3s0", 7);
    d.interfaces.notify(d.queue);
    d.queue.run();
    EXPECT_EQ(d.dnssd.liveOn(7), 1);
    EXPECT_TRUE(d.log.contains("interfaces 0 -> 1"));

    // A change that leaves the set as it was does nothing.
    const auto made = d.dnssd.published.size();
    d.interfaces.notify(d.queue);
    d.queue.run();
    EXPECT_EQ(d.dnssd.published.size(), made);
}

TEST(DaemonService, InterfaceChangesWithdrawAndAdd)
{
    Daemon d;
    d.interfaces.add("wlan0", 3);
    auto peer = d.connect();
    ASSERT_EQ(d.ask(*peer, reg(1)), "ok");
    ASSERT_EQ(d.ask(*peer, reg(2, 8081)), "ok");
    EXPECT_EQ(d.dnssd.liveOn(2), 2);
    EXPECT_EQ(d.dnssd.liveOn(3), 2);

    // One notification covers both changes. The set goes from {2, 3} to {2, 9}, so index 3 is
    // withdrawn and 9 added for both registrations, on the connection already open.
    d.interfaces.remove(3);
    d.interfaces.add("eth1", 9);
    d.interfaces.notify(d.queue);
    d.queue.run();
    EXPECT_EQ(d.dnssd.liveOn(2), 2);
    EXPECT_EQ(d.dnssd.liveOn(3), 0);
    EXPECT_EQ(d.dnssd.liveOn(9), 2);
    EXPECT_EQ(d.service->interfaces(), (std::set<std::uint32_t>{2, 9}));
    EXPECT_EQ(d.dnssd.connectionsMade, 1);
}

TEST(DaemonService, SeveralServiceNotRunningGiveExactlyOneReset)
{
    Daemon d;
    d.interfaces.add("wlan0", 3);
    auto a = d.connect();
    auto b = d.connect();
    ASSERT_EQ(d.ask(*a, reg(1)), "ok");
    ASSERT_EQ(d.ask(*b, reg(4, 8081)), "ok");
    ASSERT_EQ(d.dnssd.live(), 4);

    // Two registrations on two interfaces give four callbacks with the same error. If each of them
    // caused a reset there would be 1 + 4 = 5 connections instead of 2.
    d.dnssd.reportToAll(kServiceNotRunning);
    d.queue.run();
    EXPECT_EQ(d.log.count("register callback error -65563 for <private>"), 4);
    EXPECT_EQ(d.dnssd.connectionsMade, 2) << "one reset, one new connection";
    EXPECT_EQ(d.dnssd.liveConnections, 1);
    EXPECT_EQ(d.dnssd.live(), 4);
    EXPECT_EQ(d.dnssd.liveOn(2), 2);
    EXPECT_EQ(d.dnssd.liveOn(3), 2);
    // Entries of the lost connection are still in the list, so only live ones are checked.
    for (const auto& p : d.dnssd.published) {
        if (p.live) {
            EXPECT_EQ(p.connection, 2);
        }
    }

    // Other errors change nothing; a later loss resets again.
    d.dnssd.reportToAll(-65537);
    d.queue.run();
    EXPECT_EQ(d.dnssd.connectionsMade, 2);
    d.dnssd.reportToAll(kServiceNotRunning);
    d.queue.run();
    EXPECT_EQ(d.dnssd.connectionsMade, 3);
    EXPECT_EQ(d.dnssd.live(), 4);
}

// avahi going away is one line in avahi's words, however many registrations
// and connections see it; its return is one line with what was handed back.
TEST(DaemonService, AvahiGoingAndComingBackIsLoggedOnceEach)
{
    Daemon d;
    d.interfaces.add("wlan0", 3);
    auto a = d.connect();
    auto b = d.connect();
    ASSERT_EQ(d.ask(*a, reg(1)), "ok");
    ASSERT_EQ(d.ask(*a, reg(2, 8081)), "ok");
    ASSERT_EQ(d.ask(*b, reg(4, 8082)), "ok");

    // The second round shows that a return clears the "already logged" state; with only one round,
    // a line written once and never again would pass too.
    for (int round = 1; round <= 2; ++round) {
        d.dnssd.goAway("Daemon connection failed");
        d.queue.run();
        // The old connection's word, not the new one's "Daemon not running".
        EXPECT_EQ(d.log.count("avahi unavailable"), round);
        EXPECT_EQ(d.log.count("avahi unavailable: Daemon connection failed"), round);
        EXPECT_EQ(d.log.count("avahi is back"), round - 1);
        // A new connection replaces the lost one even while avahi is away.
        EXPECT_EQ(d.dnssd.liveConnections, 1);

        d.dnssd.comeBack();
        d.queue.run();
        EXPECT_EQ(d.log.count("avahi is back: 3 registrations republished"), round);
        EXPECT_EQ(d.log.count("avahi unavailable"), round);
    }
    // 3 registrations x 2 interfaces x 2 rounds = 12. These errors are logged per service, the
    // outage itself once a round.
    EXPECT_EQ(d.log.count("register callback error -65563 for <private>"), 12);
    for (const auto& e : d.log.entries()) {
        if (e.line.find("avahi unavailable") != std::string::npos) {
            EXPECT_EQ(e.level, sonvale::log::Level::error);
        }
        if (e.line.find("avahi is back") != std::string::npos) {
            EXPECT_EQ(e.level, sonvale::log::Level::info);
        }
    }

    // A return with nothing to tell about says nothing.
    d.dnssd.comeBack();
    d.queue.run();
    EXPECT_EQ(d.log.count("avahi is back"), 2);
}

TEST(DaemonService, AvahiAbsentAtTheFirstRegistrationIsLoggedOnceThenItsArrival)
{
    Daemon d;
    d.dnssd.available = false;
    auto a = d.connect();
    // Registering succeeds while avahi is away: "ok" means the daemon holds the registration, and
    // "registered" is logged only when avahi has taken it.
    ASSERT_EQ(d.ask(*a, reg(1)), "ok");
    ASSERT_EQ(d.ask(*a, reg(2, 8081)), "ok");
    EXPECT_EQ(d.log.count("avahi unavailable: Daemon not running"), 1);
    EXPECT_EQ(d.log.count("registered"), 0);
    d.dnssd.comeBack();
    d.queue.run();
    EXPECT_EQ(d.log.count("avahi is back: 2 registrations republished"), 1);
    EXPECT_EQ(d.log.count("registered <private> port"), 2);

    // With no registration left there is no connection; avahi's next loss,
    // seen by the next one, is a new outage.
    ASSERT_EQ(d.ask(*a, unreg(1)), "ok");
    ASSERT_EQ(d.ask(*a, unreg(2)), "ok");
    EXPECT_FALSE(d.service->hasSharedConnection());
    d.dnssd.available = false;
    ASSERT_EQ(d.ask(*a, reg(3)), "ok");
    EXPECT_EQ(d.log.count("avahi unavailable: Daemon not running"), 2);
}

// A client that connects, registers and leaves in a loop while avahi is away
// makes a new connection each time (the last registration takes the shared
// one with it); the outage is still one line, and avahi's return one more.
TEST(DaemonService, AvahiAwayIsLoggedOnceWhateverClientsDo)
{
    Daemon d;
    // ASSERT_* returns from the enclosing function, here the lambda, so a failure ends these
    // rounds but not the test. The lambda must return void for that to compile.
    auto loop = [&d](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            auto p = d.connect();
            ASSERT_EQ(d.ask(*p, hello()), "ok");
            ASSERT_EQ(d.ask(*p, reg(1)), "ok");
            p->close();
            d.queue.run();
            EXPECT_FALSE(d.service->hasSharedConnection());
            d.queue.advance(milliseconds(5));
        }
    };
    struct Phase {
        const char* what;
        bool avahiRuns;
        int away;
        int back;
    };
    // The phases share one daemon and one log, so the expected counts are running totals and not
    // lines per phase.
    for (const auto& phase : {Phase{"avahi stopped", false, 1, 0}, Phase{"avahi started", true, 1, 1},
                              Phase{"avahi stopped again", false, 2, 1}}) {
        SCOPED_TRACE(phase.what);
        d.dnssd.available = phase.avahiRuns;
        const int made = d.dnssd.connectionsMade;
        loop(200);
        // 200 new connections prove that every round set one up and lost it again, so the single
        // line is not owed to one long-lived connection.
        EXPECT_EQ(d.dnssd.connectionsMade, made + 200);
        EXPECT_EQ(d.log.count("avahi unavailable"), phase.away);
        EXPECT_EQ(d.log.count("avahi unavailable: Daemon not running"), phase.away);
        EXPECT_EQ(d.log.count("avahi is back"), phase.back);
    }
    EXPECT_EQ(d.log.count("avahi is back: 1 registration republished"), 1);
}

TEST(DaemonService, UpdateRepublishesTheTxtOnEveryInterface)
{
    Daemon d;
    d.interfaces.add("wlan0", 3);
    auto peer = d.connect();
    ASSERT_EQ(d.ask(*peer, reg(1)), "ok");
    EXPECT_EQ(d.ask(*peer, update(1, "pcm")), "ok");
    // Each entry must show exactly one update and the new text, length 9 for codec=pcm. Had the
    // service been withdrawn and registered again, the old entries would still hold codec=opus.
    for (const auto& p : d.dnssd.published) {
        EXPECT_EQ(p.txt, std::string("\x09" "codec=pcm"));
        EXPECT_EQ(p.txtUpdates, 1);
    }
    // A failing record update is logged per interface, but the client is still answered "ok".
    d.dnssd.updateError = -65537;
    EXPECT_EQ(d.ask(*peer, update(1, "aac")), "ok");
    EXPECT_TRUE(d.log.contains("DNSServiceUpdateRecord error -65537 if 2"));
    EXPECT_TRUE(d.log.contains("DNSServiceUpdateRecord error -65537 if 3"));
}

TEST(DaemonService, ClosedClientLosesItsServicesAndTheLastOneStopsTheWatch)
{
    Daemon d;
    auto a = d.connect();
    auto b = d.connect();
    ASSERT_EQ(d.ask(*a, reg(2)), "ok");
    ASSERT_EQ(d.ask(*a, reg(1, 8081)), "ok");
    ASSERT_EQ(d.ask(*b, reg(1, 8082)), "ok");
    EXPECT_EQ(d.interfaces.activeWatches, 1);

    a->close();
    d.queue.run();
    EXPECT_TRUE(d.log.contains("peer closed"));
    EXPECT_EQ(d.service->registrationCount(), 1u);
    EXPECT_EQ(d.dnssd.live(), 1);
    EXPECT_EQ(d.interfaces.activeWatches, 1);
    EXPECT_TRUE(d.service->hasSharedConnection());

    // b stays connected while its last registration goes: the watch, the connection and the
    // interface set depend on registrations, not on clients.
    EXPECT_EQ(d.ask(*b, unreg(1)), "ok");
    EXPECT_EQ(d.interfaces.activeWatches, 0);
    EXPECT_FALSE(d.service->hasSharedConnection());
    EXPECT_TRUE(d.service->interfaces().empty());
    EXPECT_EQ(d.dnssd.liveConnections, 0);
}

TEST(DaemonService, DnsSdConnectionFailureIsRetriedByTheNextRegistration)
{
    Daemon d;
    // Failures on the DNS-SD side are not passed on to the client. It gets "ok" in all three cases
    // here, and only the log tells what went wrong.
    d.dnssd.createError = kServiceNotRunning;
    auto peer = d.connect();
    EXPECT_EQ(d.ask(*peer, reg(1)), "ok");
    EXPECT_TRUE(d.log.contains("DNSServiceCreateConnection error -65563"));
    EXPECT_TRUE(d.log.contains("on 0 interfaces"));

    d.dnssd.createError = 0;
    EXPECT_EQ(d.ask(*peer, reg(2, 8081)), "ok");
    EXPECT_EQ(d.dnssd.live(), 1);

    d.dnssd.registerError = -65540;
    EXPECT_EQ(d.ask(*peer, reg(3, 8082)), "ok");
    EXPECT_TRUE(d.log.contains("DNSServiceRegister error -65540 if 2"));
}

TEST(DaemonService, WithoutAWatchEachRegistrationListsTheInterfaces)
{
    Daemon d;
    d.interfaces.watchError = EACCES;
    auto peer = d.connect();
    ASSERT_EQ(d.ask(*peer, reg(1)), "ok");
    EXPECT_TRUE(d.log.contains("PF_ROUTE socket errno 13: interface changes not followed"));
    d.interfaces.add("wlan0", 3);
    ASSERT_EQ(d.ask(*peer, reg(2, 8081)), "ok");
    // Only the second registration is on wlan0. The first was made before the interface appeared,
    // and without a watch nothing extends it.
    EXPECT_EQ(d.dnssd.liveOn(3), 1);
    // The failed watch is tried again with each registration, hence two calls.
    EXPECT_EQ(d.interfaces.watchCalls, 2);
}

TEST(DaemonService, IdleExit)
{
    {
        SCOPED_TRACE("started and never used");
        Daemon d;
        // One millisecond short of 60 s and then the last one, to pin the deadline from both
        // sides. The cases below end with the same pair of steps.
        d.queue.advance(milliseconds(59999));
        EXPECT_EQ(d.exits, 0);
        d.queue.advance(milliseconds(1));
        EXPECT_EQ(d.exits, 1);
        EXPECT_TRUE(d.log.contains("idle, exiting"));
        // Nothing is admitted once the decision is made.
        EXPECT_FALSE(d.connect()->started);
    }
    {
        SCOPED_TRACE("a client saying hello keeps it running until 60 s after it leaves");
        Daemon d;
        auto peer = d.connect();
        EXPECT_EQ(d.ask(*peer, hello()), "ok");
        // Twice the idle time: a connected client holds off the exit even without a registration.
        d.queue.advance(milliseconds(120000));
        EXPECT_EQ(d.exits, 0);
        peer->close();
        d.queue.run();
        d.queue.advance(milliseconds(59999));
        EXPECT_EQ(d.exits, 0);
        d.queue.advance(milliseconds(1));
        EXPECT_EQ(d.exits, 1);
    }
    {
        SCOPED_TRACE("an unregister that leaves nothing re-arms it");
        Daemon d;
        auto peer = d.connect();
        // Register at 30 s, unregister and close at 50 s, exit due at 110 s. If the timer armed at
        // the start were still valid, it would fire at 60 s, inside the next long advance, and
        // exits would no longer be 0.
        d.queue.advance(milliseconds(30000));
        ASSERT_EQ(d.ask(*peer, reg(1)), "ok");
        d.queue.advance(milliseconds(20000));
        ASSERT_EQ(d.ask(*peer, unreg(1)), "ok");
        ASSERT_EQ(d.ask(*peer, unreg(5)), "ok"); // unknown id: also re-arms
        peer->close();
        d.queue.run();
        d.queue.advance(milliseconds(59999));
        EXPECT_EQ(d.exits, 0);
        d.queue.advance(milliseconds(1));
        EXPECT_EQ(d.exits, 1);
    }
    {
        SCOPED_TRACE("a registration voids the armed exit");
        Daemon d;
        auto peer = d.connect();
        ASSERT_EQ(d.ask(*peer, reg(1)), "ok");
        peer->close();
        d.queue.run();
        // The close armed a new exit; the start's one was voided.
        d.queue.advance(milliseconds(59999));
        EXPECT_EQ(d.exits, 0);
        d.queue.advance(milliseconds(1));
        // No time passes between start and close, so both deadlines would fall on 60 s. One exit
        // instead of two shows that only one timer was left.
        EXPECT_EQ(d.exits, 1);
    }
}

TEST(DaemonService, ReArmingKeepsOneIdleTimer)
{
    Daemon d;
    std::vector<std::shared_ptr<fake::Peer>> peers;
    for (int c = 0; c < 4; ++c)
        peers.push_back(d.connect());
    // Each unregister re-arms the idle exit, 4 x 400 = 1600 times in 40 s, and a timer left behind
    // by each would pile up. At 10 messages a second a client stays under its rate of 16.
    for (int i = 0; i < 400; ++i) {
        for (auto& p : peers)
            ASSERT_EQ(d.ask(*p, unreg(1)), "ok");
        d.queue.advance(milliseconds(100));
        ASSERT_LE(d.queue.pendingTimers(), 1u) << i;
    }
    for (auto& p : peers)
        p->close();
    d.queue.run();
    d.queue.advance(milliseconds(59999));
    EXPECT_EQ(d.exits, 0);
    d.queue.advance(milliseconds(1));
    EXPECT_EQ(d.exits, 1);
}

TEST(DaemonService, ChurnLeavesNothingBehind)
{
    Daemon d;
    d.interfaces.add("wlan0", 3);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::shared_ptr<fake::Peer>> peers;
        for (int c = 0; c < 5; ++c) {
            peers.push_back(d.connect());
            for (int id = 1; id <= 3; ++id)
                peers.back()->send(reg(id, 2000 + id));
            peers.back()->send(update(2, "pcm"));
        }
        // connect() runs the queue, so the first four clients are already published, 4 x 3
        // registrations on two interfaces, while the fifth's requests still wait. The loss
        // therefore arrives between finished and unfinished work, in rounds 0, 7 and so on up to
        // 49.
        if (round % 7 == 0)
            d.dnssd.reportToAll(kServiceNotRunning);
        d.queue.run();
        for (auto& p : peers)
            p->close();
        d.queue.run();
        // 50 x 200 ms is 10 s in all, well short of the idle exit, after which no client would be
        // admitted.
        d.queue.advance(milliseconds(200));
    }
    // Looks for leftovers on both sides: the service's own counts first, then what the fakes still
    // hold open.
    EXPECT_EQ(d.service->clientCount(), 0u);
    EXPECT_EQ(d.service->registrationCount(), 0u);
    EXPECT_EQ(d.dnssd.live(), 0);
    EXPECT_EQ(d.dnssd.liveConnections, 0);
    EXPECT_EQ(d.interfaces.activeWatches, 0);
}

} // namespace
