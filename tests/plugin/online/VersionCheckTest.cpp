// The version check against a loopback TLS server (CA made at test time)
// with an injected clock: cadence by request counts, the attempt stamped
// before the request, what an answer stores and removes, shutdown with a
// hanging request, and one real-time check of each production period.
#include "plugin/net/NetworkServiceFlag.h"
#include "plugin/net/PinnedHttps.h"
#include "plugin/online/OnlineWorker.h"
#include "plugin/online/VersionCheck.h"
#include "tests/plugin/TempHome.h"
#include "tests/plugin/net/ProxyEnvironment.h"
#include "tests/plugin/net/TlsTestServer.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using nettest::Exchange;
using nettest::TlsServer;
namespace update = sonvale::update;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds, the unit clockMs returns. The tests step from here by 86400000 (24 * 60 * 60 *
// 1000, a day) and 60000 (a minute).
constexpr std::int64_t kStart = 1'750'000'000'000;

// Members are destroyed in reverse order, so server must stay below the counter, mutex, flag and
// condition variable its handler uses, and below ca and identity, which it is made from. stateFile
// likewise needs home built first.
class VersionCheck : public ::testing::Test {
protected:
    TempHome home;
    nettest::ProxyEnvironment proxies; // the product's options ask for the system proxy
    wstest::TestCa ca{"Sonvale Update Test CA"};
    wstest::IssuedCertificate identity = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    std::atomic<std::int64_t> now{kStart};
    // Raised before the handler decides whether to stall, so a hanging request counts too.
    std::atomic<int> arrived{0};
    std::mutex mutex;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"; // guarded by mutex
    bool hang = false;                                                     // guarded by mutex
    std::condition_variable released;
    TlsServer server{identity, [this](Exchange& e) {
                         arrived.fetch_add(1);
                         std::string reply;
                         bool stall;
                         {
                             // Copies both values and drops the lock before sending, so a request
                             // gets the answer as it stood on arrival and a test can set the next
                             // one meanwhile.
                             std::lock_guard lock(mutex);
                             reply = answer;
                             stall = hang;
                         }
                         if (stall) {
                             // Silent until released, then gone without an answer.
                             std::unique_lock lock(mutex);
                             // The wait gives up the mutex, which lets release() take it. After 20
                             // seconds the handler ends even if nobody releases it.
                             released.wait_for(lock, std::chrono::seconds(20), [this] { return !hang; });
                             e.reset();
                             return;
                         }
                         e.send(reply);
                     }};
    std::string stateFile = (home.path / "SonvaleUpdate.settings").string();

    void SetUp() override { useClock(true); }
    void TearDown() override
    {
        // Comes before shutdown() so that a stalled handler ends now. TearDown also runs when an
        // ASSERT has left the test body early with hang still set.
        release();
        update::shutdown();
    }
    void release()
    {
        std::lock_guard lock(mutex);
        hang = false;
        released.notify_all();
    }

    // Installs a full set of overrides; with false, clockMs stays unset and the module runs on its
    // own clock. Calling it again also makes the module drop what it has read from the state file,
    // which writeStored relies on. The host name matches the DNS entry in the certificate, and
    // extraRootsPem lets the test CA vouch for it.
    void useClock(bool injected)
    {
        update::TestOverrides o;
        o.address = "https://localhost:" + std::to_string(server.port()) + "/wp-json/sonvale/v1/version";
        o.file = stateFile;
        o.version = "1.0.22";
        o.extraRootsPem = ca.certificatePem();
        if (injected)
            o.clockMs = [this] { return now.load(); };
        update::setTestOverrides(o);
    }
    void answerWith(const std::string& json)
    {
        std::lock_guard lock(mutex);
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
    }
    // Adds no header of its own, so a test can send a bad status, a length that does not fit the
    // body, or nothing.
    void answerRaw(const std::string& raw)
    {
        std::lock_guard lock(mutex);
        answer = raw;
    }
    // Waits for the background work to end, so counts and stored values can be compared straight
    // after. If no check is due, arrived stays as it was.
    void check()
    {
        update::checkInBackground();
        update::waitForIdle();
    }
    // Opens the file anew and so sees what the module has saved to disk, not what it holds in
    // memory. The default tells a missing key from one stored as an empty string.
    juce::String stored(const char* key)
    {
        juce::PropertiesFile::Options o;
        o.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile f(juce::File(stateFile), o);
        return f.getValue(key, "<absent>");
    }
    // The inner block closes the file before the module reads it again. This ends on the injected
    // clock whatever was set before, so a test on the real clock must call useClock(false)
    // afterwards.
    void writeStored(const char* key, const juce::String& value)
    {
        {
            juce::PropertiesFile::Options o;
            o.storageFormat = juce::PropertiesFile::storeAsXML;
            juce::PropertiesFile f(juce::File(stateFile), o);
            f.setValue(key, value);
            f.saveIfNeeded();
        }
        useClock(true); // the module reads the file afresh
    }
};

// The two versions differ so that a test can tell which one was taken: 1.0.31, the mac_version, is
// expected.
const std::string kFull = R"({"plugin":{"version":"1.0.30","mac_url":"https://sonvale.net/download/mac","mac_version":"1.0.31"},)"
                          R"("news":{"id":"n1","text":"Remote is here","url":"https://sonvale.net/news/1"},)"
                          R"("win_network_service":"off","win_network_service_remote":"fallback","win_network_service_skip_fw":["abc"]})";

} // namespace

TEST_F(VersionCheck, DailyCadenceByRequestCounts)
{
    check();
    EXPECT_EQ(arrived.load(), 1) << "no stamp yet: at once";
    EXPECT_EQ(stored("update.lastCheckMs"), juce::String(kStart));
    // One millisecond short of a day since the stamp, so no request. The next step lands on
    // exactly 86400000, which already counts as due.
    now = kStart + 86399999;
    check();
    EXPECT_EQ(arrived.load(), 1);
    now = kStart + 86400000;
    check();
    EXPECT_EQ(arrived.load(), 2);

    // A forced refresh: once a minute, and the daily period counts from it.
    const std::int64_t last = now.load();
    now = last + 59999;
    update::refreshNow();
    update::waitForIdle();
    EXPECT_EQ(arrived.load(), 2);
    now = last + 60000;
    update::refreshNow();
    update::waitForIdle();
    EXPECT_EQ(arrived.load(), 3);
    // Measured from the earlier stamp at last, this is a minute more than a day less one
    // millisecond and would be due. No request shows that the forced refresh moved the stamp.
    now = last + 60000 + 86399999;
    check();
    EXPECT_EQ(arrived.load(), 3);
}

TEST_F(VersionCheck, StampsMissingNegativeOrFutureStartAtOnce)
{
    // By plain subtraction -5 and 0 lie far more than a day back, but kStart + 1000 gives an
    // elapsed time of -1000, which would never reach a day until the clock caught up. It has to
    // count as due by its own rule.
    for (const juce::String& stamp : juce::StringArray{"-5", "0", juce::String(kStart + 1000), "garbage"}) {
        SCOPED_TRACE(stamp);
        writeStored("update.lastCheckMs", stamp);
        const int before = arrived.load();
        check();
        EXPECT_EQ(arrived.load(), before + 1);
    }
}

TEST_F(VersionCheck, AnAnswerStoresWhatPassesAndEmptyAnswersRemoveTheRest)
{
    answerWith(kFull);
    const int generation = update::generation();
    check();
    EXPECT_EQ(update::generation(), generation + 1);
    ASSERT_TRUE(update::available());
    EXPECT_EQ(update::available()->version, "1.0.31");
    ASSERT_TRUE(update::newsAvailable());
    EXPECT_EQ(update::newsAvailable()->text, "Remote is here");
    EXPECT_TRUE(update::winNetworkServiceOff());
    EXPECT_EQ(update::winNetworkServiceRemote(), "fallback");
    EXPECT_EQ(update::winNetworkServiceSkipFw(), "abc");

    for (const char* body : {"{}", "<html>not json</html>"}) {
        SCOPED_TRACE(body);
        // Each round stores the full answer again first; otherwise the second body would find the
        // keys already gone and prove nothing. Each check also needs a day's step to be due.
        answerWith(kFull);
        now = now.load() + 86400000;
        check();
        answerWith(body);
        now = now.load() + 86400000;
        check();
        EXPECT_FALSE(update::newsAvailable());
        EXPECT_FALSE(update::winNetworkServiceOff());
        EXPECT_EQ(update::winNetworkServiceRemote(), "");
        EXPECT_EQ(update::winNetworkServiceSkipFw(), "");
        ASSERT_TRUE(update::available()) << "the update keys stay";
        EXPECT_EQ(update::available()->version, "1.0.31");
    }
}

// What the plug-in hands the companion path: its switches answer from the
// stored answer, read afresh on every question.
TEST_F(VersionCheck, TheCompanionSwitchesAnswerFromTheStoredAnswer)
{
    namespace flag = sonvale::netsvcflag;
    update::shareServiceSwitches();
    EXPECT_FALSE(flag::remoteOff());
    EXPECT_FALSE(flag::remoteSkipsFirewall("eset"));
    answerWith(R"({"win_network_service":"off","win_network_service_skip_fw":["norton","eset"]})");
    check();
    EXPECT_TRUE(flag::remoteOff());
    EXPECT_TRUE(flag::remoteSkipsFirewall("eset"));
    // A part of the stored name "norton" must not match: names compare whole.
    EXPECT_FALSE(flag::remoteSkipsFirewall("nort"));
    answerWith("{}");
    now = now.load() + 86400000;
    check();
    EXPECT_FALSE(flag::remoteOff());
    EXPECT_FALSE(flag::remoteSkipsFirewall("eset"));
    // Takes back the source that shareServiceSwitches() set, so a later test in this process does
    // not get its switches from here.
    flag::setVersionSwitchSource(nullptr);
}

TEST_F(VersionCheck, FailedAnswersChangeNothingButTheStampAndGeneration)
{
    answerWith(kFull);
    check();
    const std::string big(10 * 1024 * 1024, ' ');
    // Error status, redirect, a body of 10 MiB plus 2 bytes, a body one byte short of its stated
    // length, and no answer at all. The large body is valid JSON, "{}" and spaces, so just its
    // size can refuse it; taken as an answer it would remove the news, and the checks below would
    // notice.
    const std::vector<std::string> failures = {
        "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 302 Found\r\nLocation: https://sonvale.net/x\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size() + 2) + "\r\n\r\n{}" + big,
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{",
        "",
    };
    for (const auto& raw : failures) {
        SCOPED_TRACE(raw.substr(0, 20));
        answerRaw(raw);
        now = now.load() + 86400000;
        // The generation goes up by one for a failed check as well, so it tells that a check
        // ended, not that something new was stored.
        const int generation = update::generation();
        check();
        EXPECT_EQ(update::generation(), generation + 1);
        EXPECT_EQ(stored("update.lastCheckMs"), juce::String(now.load()));
        EXPECT_TRUE(update::newsAvailable());
        EXPECT_TRUE(update::winNetworkServiceOff());
    }
}

TEST_F(VersionCheck, NoticesAreCheckedAgainOnRead)
{
    answerWith(kFull);
    check();
    ASSERT_TRUE(update::available());
    update::dismiss("1.0.31");
    EXPECT_FALSE(update::available());
    update::dismissNews("n1");
    EXPECT_FALSE(update::newsAvailable());

    // Clears the dismissal of 1.0.31 first, so that the refusals below come from the address or
    // the version. The good address is put back before the versions are tried for the same reason.
    writeStored("update.dismissed", "");
    writeStored("update.latestUrl", "https://elsewhere.example/download");
    EXPECT_FALSE(update::available()) << "an edited address fails the rule";
    writeStored("update.latestUrl", "https://sonvale.net/download/mac");
    writeStored("update.latestVersion", "1.0.22");
    EXPECT_FALSE(update::available()) << "the running version";
    writeStored("update.latestVersion", "1.0.21");
    EXPECT_FALSE(update::available()) << "older";
    writeStored("update.latestVersion", "1.0.23");
    EXPECT_TRUE(update::available());
}

// Dismissing "a" again moves it to the end, giving b, a, and an empty id is ignored. Fifty more
// ids make 52, so the two oldest, b and a, drop out and id0 leads.
TEST_F(VersionCheck, DismissedAnnouncementsKeepTheNewestFifty)
{
    update::dismissAnnouncement("a");
    update::dismissAnnouncement("b");
    update::dismissAnnouncement("a");
    update::dismissAnnouncement("");
    EXPECT_EQ(update::dismissedAnnouncements(), (std::vector<std::string>{"b", "a"}));
    for (int i = 0; i < 50; ++i)
        update::dismissAnnouncement("id" + std::to_string(i));
    const auto list = update::dismissedAnnouncements();
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front(), "id0");
    // Reading takes CRLF, CR and LF each as one line break and keeps blank lines, while the final
    // break adds no entry. The next dismissal writes the list back without the blank ones.
    writeStored("announce.dismissed", "x\r\ny\rz\n\n  \n");
    EXPECT_EQ(update::dismissedAnnouncements(), (std::vector<std::string>{"x", "y", "z", "", "  "}));
    update::dismissAnnouncement("w");
    EXPECT_EQ(update::dismissedAnnouncements(), (std::vector<std::string>{"x", "y", "z", "w"}));
}

TEST_F(VersionCheck, ShutdownWithAHangingRequestStoresNothingAndJoins)
{
    {
        std::lock_guard lock(mutex);
        hang = true;
    }
    answerWith(kFull);
    update::checkInBackground();
    const auto waitStart = Clock::now();
    // Polls the counter because waitForIdle() would sit out the hanging request.
    while (arrived.load() == 0 && Clock::now() - waitStart < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(arrived.load(), 1);
    EXPECT_EQ(stored("update.lastCheckMs"), juce::String(kStart)) << "stamped before the request";

    // refreshAndWait gives up after its bound while the check hangs.
    auto start = Clock::now();
    // The bounds leave slack around 300 ms for a slow machine, yet stay far below the 20 seconds
    // the handler may stall.
    update::refreshAndWait(300);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 1500);

    start = Clock::now();
    // The handler is still silent here, so a quick return means that shutdown() broke off the
    // request and did not wait for the server.
    update::shutdown();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(took, 1500);
    EXPECT_FALSE(update::available());
    EXPECT_EQ(stored("news.id"), "<absent>");

    // A later check, once due, runs normally.
    release();
    // The broken-off attempt left its stamp at kStart, so the next check is due a full day after
    // that. The shutdown does not bar it.
    now = kStart + 86400000;
    start = Clock::now();
    // Ending below 4000 ms shows a return when the check is done, not at the 5000 ms bound.
    update::refreshAndWait(5000);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 4000);
    EXPECT_TRUE(update::available());
}

TEST_F(VersionCheck, RealClockPeriods)
{
    useClock(false);
    const auto realNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    // The stamp is a day less a minute old, which leaves the test 60 seconds to reach the check
    // before it would become due.
    writeStored("update.lastCheckMs", juce::String(realNow - 86400000 + 60000));
    // writeStored() has just put the injected clock back, so the real one must be chosen again.
    useClock(false);
    check();
    EXPECT_EQ(arrived.load(), 0) << "a day has not passed";
    update::refreshNow();
    update::waitForIdle();
    EXPECT_EQ(arrived.load(), 1) << "a minute has";
    writeStored("update.lastCheckMs", juce::String(realNow - 86400000 - 1000));
    useClock(false);
    check();
    EXPECT_EQ(arrived.load(), 2) << "a day has";
    update::refreshNow();
    update::waitForIdle();
    EXPECT_EQ(arrived.load(), 2) << "not a minute since";
}

// The stop the version check and the feed share: a start() while the stop
// joins the old worker launches a new one, whose running flag must survive
// the stop, or the next start() joins it under the lock it still needs.
TEST(OnlineWorker, AStopKeepsTheFlagOfAWorkerStartedDuringItsJoin)
{
    // Has the members that startWorker and stopWorker work on. inFlight stays null because these
    // workers make no request.
    struct State {
        std::mutex mutex;
        std::thread worker;
        bool running = false;
        bool stopping = false;
        sonvale::pinnedhttps::Cancel* inFlight = nullptr;
    } s;
    std::mutex gate;
    std::condition_variable changed;
    int step = 0; // guarded by gate
    // Steps: 1, the stop is joining; 2, the old worker has cleared its flag; 3, the new one is
    // started; 4, its flag has been checked. Comparing with >= means a step already passed is not
    // missed, and the time limit turns a deadlock here into a failed expectation.
    auto reach = [&](int n) {
        std::unique_lock lock(gate);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return step >= n; });
    };
    auto go = [&](int n) {
        {
            std::lock_guard lock(gate);
            step = n;
        }
        changed.notify_all();
    };
    auto finish = [&s] {
        std::lock_guard lock(s.mutex);
        s.running = false; // as the real workers end
    };
    // The old worker finishes, then returns only once the new one runs.
    auto oldWorker = [&](std::string, int) {
        reach(1);
        finish();
        go(2);
        reach(3);
    };
    auto newWorker = [&](std::string, int) {
        reach(4);
        finish();
    };
    {
        // startWorker is called with the state's mutex held, stopWorker without it: the stop joins
        // a worker whose finish() needs that mutex.
        std::lock_guard lock(s.mutex);
        sonvale::online::startWorker(s, oldWorker, "", 0);
    }
    std::thread stopper([&] { sonvale::online::stopWorker(s); });
    for (const auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::seconds(20);) {
        {
            std::lock_guard lock(s.mutex);
            // An unjoinable worker while stopping is set means that the thread object has been
            // moved out for the join. Starting the new worker earlier would miss the overlap under
            // test.
            if (s.stopping && !s.worker.joinable())
                break; // the stop holds the old worker and joins it
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    go(1);
    reach(2);
    {
        std::lock_guard lock(s.mutex);
        EXPECT_FALSE(s.running);
        sonvale::online::startWorker(s, newWorker, "", 0);
    }
    // Lets the old worker return, which ends the stopper's join; what the stop does after joining
    // must leave the new worker's flag alone.
    go(3);
    stopper.join();
    {
        std::lock_guard lock(s.mutex);
        EXPECT_TRUE(s.running) << "the new worker still runs";
    }
    // Must come before the stop, which would otherwise join a worker still waiting for step 4.
    go(4);
    sonvale::online::stopWorker(s);
    // Read without the lock, since both workers have been joined and no other thread is left to
    // write it.
    EXPECT_FALSE(s.running);
}
