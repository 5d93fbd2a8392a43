// The advertiser's choices between the daemon, the in-process registration
// and the daemon retries, over scripted transports and an injected
// in-process result. Retry delays are shortened through the test seam.
#include "plugin/discovery/BonjourAdvertiser.h"

#include "platform/Log.h"
#include "plugin/discovery/DaemonSocket.h"
#include "tests/plugin/discovery/FakeDaemon.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace sonvale;
using namespace sonvale::discoveryd;
using namespace std::chrono_literals;

namespace {

// The failing in-process result of these tests. A log check in the first test spells the same
// number as text, so the two have to change together.
constexpr std::int32_t kNotRunning = -65563;

// Polls on the caller's thread every 2 ms. The condition is tested before the deadline, so one
// that already holds returns at once, and one that comes true during the last sleep still counts.
// A condition may do work of its own, as the flush in Rig::settled does.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The daemon as the transports see it: whether it answers, and everything
// sent to it by any transport the factory made.
struct Daemon {
    // Guards the fields below, which the advertiser's queue changes through transports while the
    // test thread reads them. Tests that alter a field after a start take this lock first.
    std::mutex mutex;
    std::vector<bool> answers; // per transport made, in order; then the last one again
    int made = 0;
    std::vector<std::string> sent;
    bool answering = true; // for calls on transports that already exist
    std::string refusal;   // set: every call is refused with this text

    // Hands out a copy made under the lock, so a test can compare it while further requests
    // arrive.
    std::vector<std::string> ops()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    int transports()
    {
        std::lock_guard lock(mutex);
        return made;
    }
};

class DaemonTransport final : public Transport {
public:
    // Whether this transport answers is fixed here for its lifetime. To make an existing transport
    // go mute a test clears Daemon::answering instead, since a change to Daemon::answers reaches
    // only transports made later.
    DaemonTransport(std::shared_ptr<Daemon> d, bool answers) : daemon(std::move(d)), answers(answers) {}
    Reply call(const Request& request) override
    {
        std::lock_guard lock(daemon->mutex);
        // Recorded before the answer is decided, so a request that gets no reply is in the list
        // too. The expected sequences that end in an unanswered "hello" depend on this.
        daemon->sent.push_back(request.op);
        // An empty Reply stands for nothing received, which differs from a refusal: that one is
        // received, but not ok, and carries a text.
        if (!answers || !daemon->answering)
            return {};
        if (!daemon->refusal.empty())
            return {true, false, 1, daemon->refusal};
        return {true, true, 1, ""};
    }

private:
    std::shared_ptr<Daemon> daemon;
    bool answers;
};

BonjourAdvertiser::TransportFactory factoryFor(std::shared_ptr<Daemon> daemon)
{
    return [daemon]() -> std::unique_ptr<Transport> {
        std::lock_guard lock(daemon->mutex);
        // The index of this transport. With answers {false, false, true}, transports 0 and 1 are
        // mute, 2 answers, and a fourth would repeat the last entry. An empty list makes each
        // transport answer.
        const int i = daemon->made++;
        const bool answers = daemon->answers.empty() ? true
                             : i < static_cast<int>(daemon->answers.size()) ? daemon->answers[i]
                                                                            : daemon->answers.back();
        return std::make_unique<DaemonTransport>(daemon, answers);
    };
}

const BonjourAdvertiser::Txt kTxt = {{"channels", "2"},  {"codec", "opus_128"}, {"hasPin", "false"},
                                     {"sampleRate", "48000"}, {"sessionId", "s1"}};

// Collects the codes given to the result handler in order of arrival. The handler holds its own
// shared pointer, so the list does not depend on the lifetime of the Rig.
struct Reports {
    std::mutex mutex;
    std::vector<int> seen;
    std::vector<int> get()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// An advertiser with the daemon, the in-process result and the retry delay
// under the test's control.
struct Rig {
    // Installs the seams before a test can call startAdvertising, so the first attempt already
    // runs against the scripted daemon. The default delay of 1 ms lets a whole series of retries
    // finish within a moment.
    explicit Rig(bool installed, std::vector<bool> daemonAnswers, std::int32_t inProcess, int retryDelayMs = 1)
    {
        daemon->answers = std::move(daemonAnswers);
        advertiser.setDaemonTransportFactoryForTesting(factoryFor(daemon));
        // Reads the result when called, not when installed. A test can therefore let the first
        // start fail and a later one succeed by changing inProcessResult in between.
        advertiser.setInProcessRegisterForTesting([this] {
            inProcessCalls.fetch_add(1);
            return inProcessResult.load();
        });
        advertiser.setDaemonInstalledForTesting(installed, retryDelayMs);
        advertiser.setResultHandler([r = reports](int e) {
            std::lock_guard lock(r->mutex);
            r->seen.push_back(e);
        });
        inProcessResult = inProcess;
    }
    // Waits until no attempt is pending. A single flush is not enough: a retry waiting for its
    // delay is not on the queue yet, but keeps attemptPending set, so the flush and the check
    // repeat until the flag falls.
    bool settled()
    {
        const bool done = eventually([&] {
            advertiser.flushForTesting();
            return !advertiser.attemptPending.load();
        });
        // A retry clears the flag on the queue before it reports: let that
        // task finish.
        advertiser.flushForTesting();
        return done;
    }

    std::shared_ptr<Daemon> daemon = std::make_shared<Daemon>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::atomic<int> inProcessCalls{0};
    std::atomic<std::int32_t> inProcessResult{0};
    // Declared last so that it is destroyed first: its in-process callback captures this Rig and
    // uses the counters above, which have to outlive it.
    BonjourAdvertiser advertiser;
};

} // namespace

TEST(BonjourAdvertiser, ChoosesBetweenDaemonInProcessAndRetries)
{
    const struct {
        const char* what;
        bool installed;
        std::vector<bool> daemonAnswers; // per attempt on the daemon
        std::int32_t inProcess;
        // The first attempt counts as well, so an installed daemon that stays mute gives 1 + 3
        // retries = 4.
        int transports;        // daemon attempts in all
        bool usingDaemon;
        bool advertising;
        std::int32_t lastError;
        // One entry per reported outcome, not per attempt. Three failed retries add nothing to the
        // first failure, while a retry that succeeds adds a 0 after it.
        std::vector<int> reports;
        const char* logged;
    } cases[] = {
        {"daemon answers", false, {true}, 0, 1, true, true, 0, {0}, "daemon registered <private> port 50000"},
        {"daemon answers, installed", true, {true}, 0, 1, true, true, 0, {0}, "advertise attempt ok in "},
        {"no daemon, in process", false, {false}, 0, 1, false, true, 0, {0}, "advertise attempt ok in "},
        {"no daemon, in process, installed", true, {false}, 0, 1, false, true, 0, {0}, "advertise attempt ok in "},
        {"nothing works, not installed", false, {false}, kNotRunning, 1, false, false, kNotRunning, {kNotRunning},
         "advertise attempt failed in "},
        {"nothing works, installed: three retries", true, {false}, kNotRunning, 4, false, false, kNotRunning,
         {kNotRunning}, "daemon retries exhausted (installed but not answering)"},
        {"the daemon answers at retry 2", true, {false, false, true}, kNotRunning, 3, true, true, 0,
         {kNotRunning, 0}, "daemon retry 2 registered"},
    };
    for (const auto& c : cases) {
        log::Capture log;
        Rig rig(c.installed, c.daemonAnswers, c.inProcess);
        // True is expected even in the rows where nothing works: the return value does not tell
        // the outcome, which arrives later through the result handler.
        EXPECT_TRUE(rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt)) << c.what;
        ASSERT_TRUE(rig.settled()) << c.what;
        EXPECT_EQ(rig.daemon->transports(), c.transports) << c.what;
        EXPECT_EQ(rig.advertiser.usingDaemon.load(), c.usingDaemon) << c.what;
        EXPECT_EQ(rig.advertiser.isAdvertising(), c.advertising) << c.what;
        EXPECT_EQ(rig.advertiser.lastError.load(), c.lastError) << c.what;
        EXPECT_EQ(rig.advertiser.installed.load(), c.installed) << c.what;
        EXPECT_EQ(rig.reports->get(), c.reports) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
        // In-process registration is skipped only when the first daemon attempt succeeds. In the
        // row that succeeds at retry 2, usingDaemon is true but three transports were made, so one
        // call is expected, from before the retries.
        EXPECT_EQ(rig.inProcessCalls.load(), c.transports == 1 && c.usingDaemon ? 0 : 1)
            << c.what << ": retries try the daemon only";
        // More than one transport means that retries ran, and the line announcing them must appear
        // in just those rows.
        EXPECT_EQ(log.contains("in-process register failed (-65563), retrying daemon"), c.transports > 1) << c.what;
        for (const auto& e : log.entries()) {
            // Only the system log is held to this. The stream's name may appear in lines for other
            // destinations, while here "<private>" takes its place.
            if (e.dest == log::Dest::systemLog) {
                EXPECT_EQ(e.line.find("Mix"), std::string::npos) << c.what << ": the name stays private: " << e.line;
            }
        }
    }
}

// The production retry delays, in real time: after the failed attempt the
// daemon is tried again 2, 4 and 8 s apart, then no more.
TEST(BonjourAdvertiser, ProductionRetriesComeAfterTwoFourAndEightSeconds)
{
    // A delay of -1 leaves the production schedule in force, which is what this test measures.
    Rig rig(true, {false}, kNotRunning, -1);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> tries;
    // Replaces the factory the Rig installed, so this has to come before the start. Each call
    // notes its time, which makes the gaps run from one attempt's transport to the next one's.
    rig.advertiser.setDaemonTransportFactoryForTesting([&, daemon = rig.daemon]() -> std::unique_ptr<Transport> {
        {
            std::lock_guard lock(mutex);
            tries.push_back(std::chrono::steady_clock::now());
        }
        return std::make_unique<DaemonTransport>(daemon, false);
    });
    log::Capture log;
    rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
    // The three delays add up to 14 s, so 30 s leaves ample room on a slow machine.
    ASSERT_TRUE(eventually([&] { return log.contains("daemon retries exhausted"); }, 30s));
    // Gives a further attempt that follows directly on the last one time to show up in the count.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(tries.size(), 4u);
    const std::chrono::milliseconds expected[] = {2000ms, 4000ms, 8000ms};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(tries[i + 1] - tries[i]);
        // The lower bound allows 20 ms for timer and clock granularity, the upper one 1.5 s for a
        // busy machine. The second gap, for example, must be at least 3980 ms and below 5500 ms.
        EXPECT_GE(gap, expected[i] - 20ms) << "retry " << i + 1;
        EXPECT_LT(gap, expected[i] + 1500ms) << "retry " << i + 1;
    }
}

TEST(BonjourAdvertiser, StopOrRestartVoidsThePendingRetry)
{
    for (const bool restart : {false, true}) {
        // A long first delay: the stop surely comes before the retry is due.
        Rig rig(true, {false}, kNotRunning, 300);
        rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
        rig.advertiser.flushForTesting();
        // The failed first attempt has run, yet the flag is still set because its retry is
        // scheduled. Without this the rest of the test would have no retry to void.
        ASSERT_TRUE(rig.advertiser.attemptPending.load());
        ASSERT_EQ(rig.daemon->transports(), 1);
        if (restart) {
            // Lets the restart succeed in process, so it schedules no retry of its own and any
            // further transport could only come from the voided schedule. The restart still asks
            // the mute daemon first, hence 2 transports.
            rig.inProcessResult = 0;
            rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
            ASSERT_TRUE(rig.settled());
            EXPECT_TRUE(rig.advertiser.isAdvertising());
        } else {
            rig.advertiser.stopAdvertising();
            // Read with no flush in between: the flag has to be down by the time stopAdvertising
            // returns.
            EXPECT_FALSE(rig.advertiser.attemptPending.load());
        }
        const int made = rig.daemon->transports();
        EXPECT_EQ(made, restart ? 2 : 1);
        // Well past every due time of the voided schedule (300 ms each).
        std::this_thread::sleep_for(2500ms);
        // Lets a retry that is already on the queue finish before the transports are counted.
        rig.advertiser.flushForTesting();
        EXPECT_EQ(rig.daemon->transports(), made) << "restart " << restart << ": no voided retry ran";
        EXPECT_FALSE(rig.advertiser.attemptPending.load());
    }
}

TEST(BonjourAdvertiser, ADaemonRestartReRegistersAndALostOneFallsBack)
{
    const struct {
        const char* what;
        // An interrupted connection is retried on the same client, while an invalid one is given
        // up at once, even where the daemon would answer again.
        bool interrupted;
        bool daemonAnswersAgain;
        std::int32_t inProcess;
        bool usingDaemon;
        bool advertising;
        // Daemon retries are expected only when the in-process fallback fails too. A fallback that
        // works ends the matter, although the daemon is installed in all these rows.
        bool retrying;
        const char* logged;
    } cases[] = {
        {"restarted", true, true, 0, true, true, false, "[Sonvale] Bonjour: discoveryd restarted, re-registered"},
        {"restarted, re-register fails", true, false, 0, false, true, false, "daemon connection lost (interrupted)"},
        {"invalid", false, true, 0, false, true, false, "daemon connection lost (invalid)"},
        {"invalid, in process fails", false, true, kNotRunning, false, false, true,
         "[Sonvale] Bonjour: discoveryd connection lost, advertising in-process"},
    };
    for (const auto& c : cases) {
        log::Capture log;
        // A retry far away: the state right after the event is what counts.
        Rig rig(true, {true}, c.inProcess, 60000);
        rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
        ASSERT_TRUE(rig.settled()) << c.what;
        ASSERT_TRUE(rig.advertiser.usingDaemon.load()) << c.what;
        {
            std::lock_guard lock(rig.daemon->mutex);
            // Acts on the transport that already exists, because the client under test keeps it
            // across the event.
            rig.daemon->answering = c.daemonAnswersAgain;
        }
        // The checks below read the state without a flush, so the event must be fully handled when
        // this call returns.
        rig.advertiser.simulateDaemonEventForTesting(c.interrupted);
        EXPECT_EQ(rig.advertiser.usingDaemon.load(), c.usingDaemon) << c.what;
        EXPECT_EQ(rig.advertiser.isAdvertising(), c.advertising) << c.what;
        EXPECT_EQ(rig.advertiser.attemptPending.load(), c.retrying) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
        if (c.interrupted) {
            // The first pair comes from the start, the rest from the event. A mute daemon ends the
            // second round at its "hello", so no "register" follows.
            const std::vector<std::string> again = c.daemonAnswersAgain
                                                       ? std::vector<std::string>{"hello", "register", "hello", "register"}
                                                       : std::vector<std::string>{"hello", "register", "hello"};
            EXPECT_EQ(rig.daemon->ops(), again) << c.what << ": the same client tries again";
        }
        // Re-registering uses the existing transport, and the retry of the last row is a minute
        // away, so no new one may appear.
        EXPECT_EQ(rig.daemon->transports(), 1) << c.what;
    }
}

TEST(BonjourAdvertiser, StopWithdrawsAndReportsNothingMore)
{
    log::Capture log;
    Rig rig(false, {true}, 0);
    rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
    ASSERT_TRUE(rig.settled());
    // This form returns only after the withdrawal: the state and the "unregister" are checked
    // directly after it.
    rig.advertiser.stopAdvertising();
    EXPECT_FALSE(rig.advertiser.isAdvertising());
    EXPECT_FALSE(rig.advertiser.usingDaemon.load());
    EXPECT_EQ(rig.daemon->ops(), (std::vector<std::string>{"hello", "register", "unregister"}));
    EXPECT_TRUE(log.contains("[Sonvale] Bonjour: discoveryd deregistered"));

    // The seam's queued stop, in process this time.
    {
        std::lock_guard lock(rig.daemon->mutex);
        // A single false entry makes the next transport mute, so the second start lands in process
        // and its stop has no daemon registration to withdraw.
        rig.daemon->answers = {false};
        rig.daemon->made = 0;
    }
    rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
    ASSERT_TRUE(rig.settled());
    std::atomic<bool> stopped{false};
    // With a callback the stop is queued and the callback tells when its step has run, so the test
    // has to wait for it before looking at the state.
    rig.advertiser.stopAdvertising([&] { stopped = true; });
    ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    EXPECT_FALSE(rig.advertiser.isAdvertising());
    // Two successful starts give two zeros. Neither of the stops adds a report.
    EXPECT_EQ(rig.reports->get(), (std::vector<int>{0, 0}));
    rig.advertiser.simulateDaemonEventForTesting(true); // no client: ignored
    EXPECT_EQ(rig.reports->get().size(), 2u);
}

TEST(BonjourAdvertiser, TxtUpdatesGoWhereTheRegistrationIs)
{
    const BonjourAdvertiser::Txt changed = {{"codec", "pcm"}};
    // Before any registration: only stored, used by the next registration.
    Rig rig(false, {true}, 0);
    rig.advertiser.updateTxtRecord(changed);
    EXPECT_TRUE(rig.daemon->ops().empty());

    rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
    ASSERT_TRUE(rig.settled());
    rig.advertiser.updateTxtRecord(changed);
    // The update goes to the daemon because the registration is there. It needs no new
    // registration, so "update" is the last request seen.
    EXPECT_EQ(rig.daemon->ops().back(), "update");

    // Capturing starts after the successful update, so the line checked below comes from the
    // failing one.
    log::Capture log;
    {
        std::lock_guard lock(rig.daemon->mutex);
        // Silences the transport that holds the registration, so the next update gets no reply
        // instead of a refusal.
        rig.daemon->answering = false;
    }
    rig.advertiser.updateTxtRecord(kTxt);
    EXPECT_TRUE(log.contains("[Sonvale] Bonjour: discoveryd TXT update failed (daemon unreachable)"));
}

// The daemon's refusal and the stream's name reach the terminal's lines
// (the plug-in's stderr) escaped: no ESC, OSC or line break of theirs.
TEST(BonjourAdvertiser, DaemonWordsAndTheNameAreEscapedInTheLog)
{
    // A colour sequence, a title sequence closed by BEL, then a line break followed by text that
    // looks like a log line of the plug-in. In the escaped form each control byte becomes four
    // visible characters, such as \x0A for the line break.
    const std::string forged = "\x1b[31m\x1b]0;FORGED\x07\n[Sonvale] FORGED";
    const struct {
        const char* what;
        std::string name;
        std::string refusal;
        const char* logged;
    } cases[] = {
        {"the name, registered through the daemon", "Mix" + forged, "",
         "discoveryd registered 'Mix\\x1B[31m\\x1B]0;FORGED\\x07\\x0A[Sonvale] FORGED' on port 50000"},
        {"the daemon's refusal", "Mix:50000", forged,
         "discoveryd not used (\\x1B[31m\\x1B]0;FORGED\\x07\\x0A[Sonvale] FORGED), advertising in-process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::Capture log;
        Rig rig(false, {true}, 0);
        // Set before the start, so the first request, the hello, is already refused with this
        // text. The empty text of the other row refuses nothing.
        rig.daemon->refusal = c.refusal;
        rig.advertiser.startAdvertising(c.name, 50000, kTxt);
        ASSERT_TRUE(rig.settled());
        EXPECT_TRUE(log.contains(c.logged));
        for (const auto& e : log.entries()) {
            // Checks every byte of every captured line, not just the expected one: only printable
            // ASCII from 0x20 to 0x7e may remain.
            for (const unsigned char b : e.line)
                ASSERT_TRUE(b >= 0x20 && b < 0x7f) << "byte " << int(b) << " in " << e.line;
            // Searching backwards from position 0 can match only at the start of the line, so this
            // fails exactly when a line begins with the forged text.
            EXPECT_NE(e.line.rfind("[Sonvale] FORGED", 0), 0u);
        }
    }
}

TEST(BonjourAdvertiser, OffMeansNoDaemonAndNoRetry)
{
    ::setenv("SONVALE_DISCOVERYD", "off", 1);
    log::Capture log;
    // The counter is not reset between tests, so only the difference from this value says
    // something about the advertiser below.
    const int before = transportsMadeForTesting();
    {
        // Built without a Rig, whose seams would replace both the installed state and the
        // transport factory. Here the environment variable, set beforehand, has to decide.
        BonjourAdvertiser advertiser;
        // In-process registration fails on purpose: that is the situation in which an installed
        // daemon would be retried.
        advertiser.setInProcessRegisterForTesting([] { return kNotRunning; });
        EXPECT_FALSE(advertiser.daemonInstalled());
        advertiser.startAdvertising("Mix:50000", 50000, kTxt);
        advertiser.flushForTesting();
        advertiser.flushForTesting();
        EXPECT_FALSE(advertiser.attemptPending.load());
        EXPECT_FALSE(advertiser.installed.load());
        EXPECT_EQ(transportsMadeForTesting(), before) << "no transport was made";
    }
    EXPECT_TRUE(log.contains("daemon not used (SONVALE_DISCOVERYD=off)"));
    EXPECT_FALSE(log.contains("retrying daemon"));
    ::unsetenv("SONVALE_DISCOVERYD");
}

TEST(BonjourAdvertiser, TxtBytesAreOneEntryPerKeyInKeyOrder)
{
    EXPECT_TRUE(BonjourAdvertiser::buildTxtRecordBytes({}).empty());
    const std::vector<std::uint8_t> bytes = BonjourAdvertiser::buildTxtRecordBytes({{"codec", "pcm"}, {"channels", "2"}});
    const std::string text(bytes.begin(), bytes.end());
    // Each entry is a length byte and then key=value: "channels=2" has 10 bytes (0x0a) and
    // "codec=pcm" has 9. Channels comes first although codec was passed first. The literals are
    // split because "c" is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(text, std::string("\x0a" "channels=2" "\x09" "codec=pcm"));
}

// The unregister's line tells what became of it: only an answered one is a
// deregistration.
TEST(BonjourAdvertiser, TheWithdrawalsLogLineSaysWhatHappened)
{
    const struct {
        const char* what;
        Reply unregister;
        const char* logged;
    } cases[] = {
        {"answered", {true, true, 1, ""}, "[Sonvale] Bonjour: discoveryd deregistered"},
        {"refused", {true, false, 1, "no such id\n"},
         "[Sonvale] Bonjour: discoveryd refused the unregister (no such id\\x0A), its connection closed"},
        {"no answer in time", {false, false, 0, "timeout"},
         "[Sonvale] Bonjour: discoveryd did not answer the unregister in time, its connection closed"},
        {"given up", {false, false, 0, "abandoned"},
         "[Sonvale] Bonjour: discoveryd unregister abandoned, its connection closed"},
        {"connection failed", {false, false, 0, ""},
         "[Sonvale] Bonjour: discoveryd unreachable for the unregister, its connection closed"},
    };
    // Accepts every request except the unregister, so the start succeeds in each row and only the
    // withdrawal differs.
    struct Scripted final : Transport {
        explicit Scripted(Reply r) : unregister(std::move(r)) {}
        Reply call(const Request& request) override
        {
            return request.op == "unregister" ? unregister : Reply{true, true, 1, ""};
        }
        Reply unregister;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BonjourAdvertiser advertiser;
        advertiser.setDaemonInstalledForTesting(false, 1);
        advertiser.setDaemonTransportFactoryForTesting(
            [reply = c.unregister] { return std::make_unique<Scripted>(reply); });
        advertiser.startAdvertising("Mix:50000", 50000, kTxt);
        advertiser.flushForTesting();
        // No in-process result is injected here, so the row means something only if the daemon
        // took the registration.
        ASSERT_TRUE(advertiser.usingDaemon.load());
        // Opened after the registration, so the captured lines belong to the withdrawal.
        log::Capture log;
        advertiser.stopAdvertising();
        EXPECT_TRUE(log.contains(c.logged));
        // The plain "deregistered" line must be missing in the four other rows, even though the
        // registration is gone there as well.
        EXPECT_EQ(log.contains("[Sonvale] Bonjour: discoveryd deregistered"), c.unregister.ok);
    }
}

// Presses that come while the queue is busy: the starts overtaken before
// their turn each made a transport and asked the daemon.
TEST(BonjourAdvertiser, StartsOvertakenBeforeTheirTurnAskNothing)
{
    log::Capture log;
    Rig rig(false, {true}, 0);
    std::mutex held;
    // Locked before the stop is queued. The stop's callback then blocks on the same mutex and
    // holds up the queue until the unlock below, so the next three calls are all waiting by then.
    std::unique_lock hold(held);
    rig.advertiser.stopAdvertising([&] { std::lock_guard wait(held); }); // the queue waits here
    rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
    // The form with a callback queues its step and returns, so the test thread can go on while the
    // queue is held.
    rig.advertiser.stopAdvertising([] {});
    rig.advertiser.startAdvertising("Mix:50000", 50000, kTxt);
    hold.unlock();
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(rig.daemon->transports(), 1);
    // Only the last start reaches the daemon. The first was overtaken while queued, so neither its
    // "hello" nor an "unregister" for it appears.
    EXPECT_EQ(rig.daemon->ops(), (std::vector<std::string>{"hello", "register"}));
    EXPECT_TRUE(rig.advertiser.usingDaemon.load());
    EXPECT_EQ(rig.reports->get(), (std::vector<int>{0}));
}

// Start, Stop, Start, Stop (, Start) pressed in quick succession beside the
// real socket transport and a daemon that holds every request. Each start
// the user had already overtaken still asked the daemon and waited out its
// 10 s: the last Start fell back to in-process advertising about 29 s after
// its press, and with a daemon that woke up meanwhile, an overtaken Start
// registered after the last Stop and was withdrawn a moment later. Now an
// overtaken start asks nothing, and one already waiting gives its call up.
TEST(BonjourAdvertiser, AStartTheUserOvertookAsksTheDaemonNothing)
{
    // Fails rather than skips, so a run without root cannot pass for a tested one.
    if (::geteuid() != 0)
        GTEST_FAIL() << "the daemon client accepts only root's daemon: run as root (CI does)";
    const struct {
        const char* what;
        bool endsWithStart;
        bool daemonWakes; // answers everything once the presses are done
        int inProcess;
    } cases[] = {
        {"mute daemon, last press Start", true, false, 1},
        {"daemon wakes up, last press Stop", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::Capture log;
        sonvale::testing::TempDir dir;
        const std::string socketPath = dir.file("discoveryd.sock");
        std::mutex scriptMutex;
        bool answering = false; // guarded by scriptMutex
        // While answering is false each request is received and recorded but left without a reply,
        // so a call stays waiting until it times out or is given up.
        sonvale::testing::FakeDaemon fake(socketPath, [&](const std::string&, const ipc::Dictionary&) {
            std::lock_guard lock(scriptMutex);
            return answering ? sonvale::testing::accept()
                             : sonvale::testing::answerOf(sonvale::testing::Answer::silent);
        });
        // No unit there: the daemon counts as not installed, so no prewarm connects.
        discoveryd::setDaemonPathsForTesting(socketPath, dir.file("no-unit"));
        {
            // These counters are captured by reference in the advertiser's callbacks, so they are
            // declared before it and outlive it.
            std::atomic<int> inProcess{0};
            std::atomic<long long> fellBackAt{0};
            const auto t0 = std::chrono::steady_clock::now();
            const auto since = [t0] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                    .count();
            };
            BonjourAdvertiser advertiser;
            advertiser.setInProcessRegisterForTesting([&] {
                // Stored before the counter is raised: once the test sees inProcess above 0, the
                // time is there to read.
                fellBackAt = since();
                inProcess.fetch_add(1);
                return 0;
            });
            std::atomic<int> stops{0};
            const auto pressStop = [&] { advertiser.stopAdvertising([&] { stops.fetch_add(1); }); };
            const auto pressStart = [&] { advertiser.startAdvertising("Mix:50000", 50000, kTxt); };
            // The first Start's hello reaches the daemon before the Stop.
            pressStart();
            ASSERT_TRUE(eventually([&] { return !fake.ops().empty(); }));
            // The first round presses Stop and Start, the second Stop and, in the first row,
            // Start. With the Start before the loop that makes five presses in the first row and
            // four in the second.
            for (int i = 0; i < 2; ++i) {
                std::this_thread::sleep_for(50ms);
                pressStop();
                std::this_thread::sleep_for(50ms);
                if (i == 0 || c.endsWithStart)
                    pressStart();
            }
            const long long lastPress = since();
            // Marks how far the daemon's list had grown, so that registrations arriving after the
            // last press can be counted apart.
            const std::size_t opsAtLastPress = fake.ops().size();
            if (c.daemonWakes) {
                std::lock_guard lock(scriptMutex);
                // From here on a request is accepted, so an overtaken start that still asked would
                // register and be counted below.
                answering = true;
            }
            if (c.endsWithStart) {
                // The last Start waits for the mute daemon before it falls back, so the limit lies
                // well above its 10 s.
                ASSERT_TRUE(eventually([&] { return inProcess.load() > 0; }, 60s)) << "no fallback";
                std::printf("%s: the last Start fell back %.1f s after its press\n", c.what,
                            static_cast<double>(fellBackAt.load() - lastPress) / 1000.0);
            } else {
                ASSERT_TRUE(eventually([&] { return stops.load() == 2; }, 60s)) << "the last Stop never ran";
                std::printf("%s: the last Stop's step ran %.1f s after its press\n", c.what,
                            static_cast<double>(since() - lastPress) / 1000.0);
            }
            advertiser.flushForTesting();
            const auto ops = fake.ops();
            EXPECT_EQ(std::count(ops.begin() + static_cast<long>(opsAtLastPress), ops.end(), "register"), 0)
                << "a registration reached the daemon after the last press";
            // A start still queued when it is overtaken connects to nothing;
            // one already waiting gives its call up at the press that
            // overtakes it. Only the last Start waits for the daemon.
            EXPECT_GE(fake.accepted(), 1);
            // The number of connections depends on whether the middle start had its turn before it
            // was overtaken, so the check compares two counts. If only the first and last Start
            // connected, 2 were accepted and 1 must be abandoned. In the row ending with Stop
            // every connection must be.
            EXPECT_EQ(log.count("hello: abandoned"), fake.accepted() - (c.endsWithStart ? 1 : 0))
                << "an overtaken start waited for the daemon";
            EXPECT_EQ(inProcess.load(), c.inProcess);
            EXPECT_EQ(advertiser.isAdvertising(), c.endsWithStart);
        }
        // Comes after the inner block, so the advertiser is destroyed while the test paths are
        // still in force.
        discoveryd::setDaemonPathsForTesting({}, {});
    }
}
