// The announcement fetch against a loopback TLS server (CA made at test
// time) with an injected clock and keys made at test time: cadence by
// request counts, the cache written before the request and verified again
// on load, rejected feeds changing nothing, shutdown with a hanging request,
// and one real-time check of the 6-hour period.
#include "plugin/online/AnnounceFetch.h"
#include "tests/plugin/TempHome.h"
#include "tests/plugin/net/ProxyEnvironment.h"
#include "tests/plugin/net/TlsTestServer.h"
#include "tests/plugin/online/FeedSigner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using nettest::Exchange;
using nettest::TlsServer;
using nlohmann::json;
namespace announce = sonvale::announce;
namespace fetch = sonvale::announce::fetch;
using Clock = std::chrono::steady_clock;

namespace {

// 2026-01-15T00:00:00Z, inside the test items' window.
constexpr std::int64_t kStart = 1768435200000;

// The members depend on their order. The certificate is issued by ca, and the server's handler
// uses arrived, mutex, answer, hang and released, so server is declared after them and destroyed
// before them. Moving it up would let a handler thread touch members that do not exist yet or are
// already gone.
class AnnounceFetch : public ::testing::Test {
protected:
    TempHome home;
    nettest::ProxyEnvironment proxies; // the product's options ask for the system proxy
    wstest::TestCa ca{"Sonvale Feed Test CA"};
    wstest::IssuedCertificate identity = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    feedtest::Signer signer{"a1"};
    // Atomic because the injected clock reads it on whatever thread runs the fetch while the test
    // body sets it.
    std::atomic<std::int64_t> now{kStart};
    // Counted on entry to the handler, before the hang is looked at, so a request that never gets
    // an answer still shows up here.
    std::atomic<int> arrived{0};
    std::mutex mutex;
    std::string answer;        // guarded by mutex
    bool hang = false;         // guarded by mutex
    std::condition_variable released;
    TlsServer server{identity, [this](Exchange& e) {
                         arrived.fetch_add(1);
                         std::unique_lock lock(mutex);
                         if (hang) {
                             // Waiting gives up the mutex, so release() can take it. The 20
                             // seconds bound the wait for a test that ends early. A request that
                             // hung is reset afterwards and gets no answer, even once it has been
                             // released.
                             released.wait_for(lock, std::chrono::seconds(20), [this] { return !hang; });
                             e.reset();
                             return;
                         }
                         // Copied under the lock and sent without it, so a slow client cannot
                         // block a test that is setting the next answer.
                         const std::string reply = answer;
                         lock.unlock();
                         e.send(reply);
                     }};
    std::string cacheFile = (home.path / "cache" / "announcements-cache.json").string();

    void SetUp() override
    {
        setenv("LC_ALL", "de_AT.UTF-8", 1);
        useOverrides(true);
    }
    void TearDown() override
    {
        // A handler still hanging is let go first, so that it does not sit out its 20 seconds
        // during teardown. The shutdown then has to come before the members die, because the
        // injected clock captures this fixture.
        release();
        fetch::shutdown();
    }
    // Starts from fresh overrides at each call. Calling it again in the middle of a test stands
    // for a restart, and with false no clock is set, so the fetch goes by real time.
    void useOverrides(bool injectedClock)
    {
        fetch::TestOverrides o;
        // The host name has to be one the issued certificate carries, and the port is known only
        // once the server has been constructed.
        o.address = "https://localhost:" + std::to_string(server.port()) + "/wp-json/sonvale/v1/announcements";
        o.cacheFile = cacheFile;
        o.keys = {signer.entry()};
        if (injectedClock)
            o.clockMs = [this] { return now.load(); };
        o.extraRootsPem = ca.certificatePem();
        fetch::setTestOverrides(o);
    }
    void release()
    {
        std::lock_guard lock(mutex);
        hang = false;
        // The flag changes under the mutex, so a handler between testing it and going to sleep
        // cannot miss this wake-up.
        released.notify_all();
    }
    // By default the feed is issued five days before kStart and expires after the items' own end
    // of 2026-02-01, so a test that wants an expired feed passes an earlier date.
    void serveFeed(std::int64_t rev, const json& items, bool enabled = true,
                   const char* expires = "2026-02-05T00:00:00Z")
    {
        serveRaw(signer.envelope(feedtest::payload(rev, "2026-01-10T00:00:00Z", expires, items, enabled)));
    }
    // Wraps any body in a correct 200 reply with its true length. A body that is refused is thus
    // refused for its content and not for broken HTTP.
    void serveRaw(const std::string& body)
    {
        std::lock_guard lock(mutex);
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Waits for the background work to end, so counts and cache can be compared right after it. It
    // cannot be used while the server hangs.
    void check()
    {
        fetch::checkInBackground();
        fetch::waitForIdle();
    }
    // Parses without exceptions: a missing or broken file gives a discarded value, and indexing
    // that throws and fails the calling test.
    json cache()
    {
        std::ifstream in(cacheFile);
        std::stringstream s;
        s << in.rdbuf();
        return json::parse(s.str(), nullptr, false);
    }
    std::vector<std::string> ids()
    {
        std::vector<std::string> out;
        for (const auto& i : fetch::items(2))
            out.push_back(i.id);
        return out;
    }
};

// The base item has English text only. The German title differs from it ("Hallo one" against
// "Title one"), so the title shown tells which language was picked.
json deItem(const std::string& id)
{
    json i = feedtest::item(id);
    i["text"]["de"] = {{"title", "Hallo " + id}, {"body", "b"}};
    return i;
}

} // namespace

TEST_F(AnnounceFetch, CadenceByRequestCounts)
{
    serveFeed(1, json::array({deItem("one")}));
    check();
    EXPECT_EQ(arrived.load(), 1) << "no cache: at once";
    EXPECT_EQ(cache()["lastAttemptMs"], kStart);
    // The period is 6 * 3600 * 1000 = 21600000 ms, so this is one millisecond short of it and the
    // count must stay at 1.
    now = kStart + 21599999;
    check();
    EXPECT_EQ(arrived.load(), 1);
    now = kStart + 21600000;
    check();
    EXPECT_EQ(arrived.load(), 2);
    // The stored attempt is now kStart + 21600000, which lies in the future of this clock. A fetch
    // must be due then, or a corrected clock would hold fetches back until time caught up.
    now = kStart; // the clock went back
    check();
    EXPECT_EQ(arrived.load(), 3);
}

TEST_F(AnnounceFetch, AcceptedFeedIsCachedAndShownInTheLocaleLanguage)
{
    serveFeed(4, json::array({deItem("one"), deItem("two")}));
    const int generation = fetch::generation();
    check();
    EXPECT_EQ(fetch::generation(), generation + 1);
    const auto shown = fetch::items(2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Hallo one") << "de_AT falls back to de";
    const json c = cache();
    EXPECT_EQ(c["heldRev"], 4);
    EXPECT_TRUE(c["body"].is_string() && !c["body"].get<std::string>().empty());
    // The titles contain blanks, but they sit inside the base64url payload, so a blank found here
    // could come only from the formatting of the file.
    EXPECT_EQ(c.dump().find(' '), std::string::npos) << "compact";

    // A new process (the test hook reloads the cache): verified again.
    useOverrides(true);
    EXPECT_EQ(ids(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(AnnounceFetch, RejectedFeedsChangeNothing)
{
    serveFeed(5, json::array({deItem("kept")}));
    check();
    const int generation = fetch::generation();
    // In order: a revision below the held 5; a feed that expired a day before kStart; revision 7
    // signed by another key pair under the same id, so that only the signature gives it away; and
    // two bodies that are not JSON.
    const std::vector<std::string> rejected = {
        signer.envelope(feedtest::payload(4, "2026-01-10T00:00:00Z", "2026-02-05T00:00:00Z", json::array({deItem("old")}))),
        signer.envelope(feedtest::payload(6, "2026-01-01T00:00:00Z", "2026-01-14T00:00:00Z", json::array({deItem("expired")}))),
        feedtest::Signer("a1").envelope(feedtest::payload(7, "2026-01-10T00:00:00Z", "2026-02-05T00:00:00Z")),
        std::string(40000, '{'),
        "not a feed",
    };
    for (const auto& body : rejected) {
        serveRaw(body);
        // A full period per round makes sure a request is really sent. Five rounds add 30 hours,
        // which ends at 2026-01-16 06:00, still within the window of the item that must stay
        // visible.
        now = now.load() + 21600000;
        check();
        EXPECT_EQ(ids(), (std::vector<std::string>{"kept"}));
        EXPECT_EQ(fetch::generation(), generation);
        EXPECT_EQ(cache()["heldRev"], 5);
        // The attempt is recorded for a refused feed too, so a bad feed is not asked for again
        // before the next period.
        EXPECT_EQ(cache()["lastAttemptMs"], now.load());
    }
}

TEST_F(AnnounceFetch, DisabledFeedWithdrawsEverything)
{
    serveFeed(5, json::array({deItem("one")}));
    check();
    // The item is still in the feed and the revision is higher, so it is the enabled flag alone
    // that empties the list. The feed counts as accepted: generation and held revision both move
    // on.
    serveFeed(6, json::array({deItem("one")}), false);
    now = kStart + 21600000;
    const int generation = fetch::generation();
    check();
    EXPECT_EQ(fetch::generation(), generation + 1);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(cache()["heldRev"], 6);
}

TEST_F(AnnounceFetch, TamperedOrExpiredCacheShowsNothingButKeepsItsNumbers)
{
    serveFeed(5, json::array({deItem("one")}));
    check();
    json c = cache();
    std::string body = c["body"];
    // The search text is 11 characters long, so 12 lands on the second character of the payload.
    // Swapping it for A or B keeps the base64url valid but changes the decoded text: "ey" becomes
    // "eA", and the leading brace turns into an x. The signature then no longer fits.
    const auto at = body.find("\"payload\":\"") + 12;
    body[at] = body[at] == 'A' ? 'B' : 'A';
    c["body"] = body;
    std::ofstream(cacheFile) << c.dump();
    useOverrides(true);
    EXPECT_TRUE(ids().empty());
    now = kStart + 1000;
    check();
    EXPECT_EQ(arrived.load(), 1) << "the stored attempt still counts";
    EXPECT_EQ(cache()["heldRev"], 5) << "the revision stays as stored";

    // A feed that expired since it was cached.
    serveFeed(6, json::array({deItem("one")}), true, "2026-01-20T00:00:00Z");
    now = kStart + 21600000;
    check();
    EXPECT_EQ(ids(), (std::vector<std::string>{"one"}));
    // Six days after kStart, past the feed's expiry on 2026-01-20 but before the item's own end,
    // so the feed's date is what hides the item.
    now = 1768953600000; // 2026-01-21
    useOverrides(true);
    EXPECT_TRUE(ids().empty());

    // An oversized cache: nothing held, a fetch is due at once.
    std::ofstream(cacheFile) << std::string(65537, ' ');
    useOverrides(true);
    const int before = arrived.load();
    check();
    EXPECT_EQ(arrived.load(), before + 1);
}

TEST_F(AnnounceFetch, ShutdownWithAHangingRequestReturnsPromptly)
{
    {
        std::lock_guard lock(mutex);
        hang = true;
    }
    fetch::checkInBackground();
    const auto waitStart = Clock::now();
    // Polls for the arrival, since waiting for idle would not return while the request hangs.
    // After five seconds the assertion below reports the failure.
    while (arrived.load() == 0 && Clock::now() - waitStart < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(arrived.load(), 1);
    EXPECT_EQ(cache()["lastAttemptMs"], kStart) << "written before the request";
    fetch::checkInBackground(); // one at a time: nothing happens
    const auto start = Clock::now();
    fetch::shutdown();
    // Far below the 20 seconds the handler would wait, so passing means the shutdown broke off the
    // request and did not wait for its end.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1500);
    release();
}

TEST_F(AnnounceFetch, RealClockPeriod)
{
    const auto realNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    std::filesystem::create_directories(std::filesystem::path(cacheFile).parent_path());
    // The last attempt is put 5 hours 59 minutes back, which leaves a slow machine a minute before
    // the fetch would come due. The temporary stream closes at the end of the statement, so the
    // file is complete before the overrides load it.
    std::ofstream(cacheFile) << json({{"body", ""}, {"heldRev", 0}, {"lastAttemptMs", realNow - 21600000 + 60000}}).dump();
    useOverrides(false);
    check();
    EXPECT_EQ(arrived.load(), 0) << "six hours have not passed";
    // Six hours and one second back: already due, and time spent in the test only adds to it. No
    // feed is served here, as the request count is what matters.
    std::ofstream(cacheFile) << json({{"body", ""}, {"heldRev", 0}, {"lastAttemptMs", realNow - 21600000 - 1000}}).dump();
    useOverrides(false);
    check();
    EXPECT_EQ(arrived.load(), 1);
}

TEST(AnnounceLocale, Tags)
{
    EXPECT_EQ(announce::localeTagFor("pt", "BR"), "pt-br");
    EXPECT_EQ(announce::localeTagFor("pt", "PT"), "pt");
    EXPECT_EQ(announce::localeTagFor("zh", "TW"), "zh-hant");
    EXPECT_EQ(announce::localeTagFor("zh", "SG"), "zh-hans");
    EXPECT_EQ(announce::localeTagFor("", ""), "en");
    // The language is taken from the environment at the time of the call, so the value an earlier
    // test set must not stick.
    setenv("LC_ALL", "zh_HK.UTF-8", 1);
    EXPECT_EQ(fetch::localeTag(), "zh-hant");
    // A last attempt of 0 means none was made. The fetch is due although only 5 ms lie between the
    // two numbers.
    EXPECT_TRUE(announce::fetchDue(0, 5));
    EXPECT_FALSE(announce::fetchDue(100, 100 + 21599999));
    EXPECT_TRUE(announce::fetchDue(100, 100 + 21600000));
}
