/*
 * Fetches the version answer on a worker thread, keeps the accepted parts in a settings file and
 * answers questions from that file, without touching the network. A check goes from start, which
 * stamps the time under the module lock, to run, which fetches and parses without the lock and
 * takes it again to store. The getters and dismissals use the same lock and file, so they see an
 * answer either wholly stored or not at all. The stored version, address and news are judged again
 * at each question.
 */
#include "plugin/online/VersionCheck.h"
#include "plugin/online/OnlineServices.h"
#include "plugin/online/OnlineWorker.h"

#include "platform/UserFolder.h"
#include "plugin/net/NetworkServiceFlag.h"
#include "plugin/net/PinnedHttps.h"
#include "plugin/online/OnlineSettings.h"
#include "plugin/prefs/SettingsFile.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace sonvale::update {
namespace {

// In start this value only selects the rule, isDue or isRefreshDue; the limits themselves are in
// UpdateRules.cpp, so a change here must be made there as well.
constexpr std::int64_t kDailyMs = 86400000;
constexpr std::int64_t kRefreshMs = 60000;

// `file` is guarded by the inherited mutex, like the other fields.
struct State : online::WorkerState<TestOverrides> {
    std::unique_ptr<settingsfile::Settings> file;
};

State& state()
{
    return online::lastingState<State>();
}

// Atomic, so that generation() can be polled without waiting for the module lock.
std::atomic<int> gGeneration{0};

// Caller holds the module lock.
settingsfile::Settings& file(State& s)
{
    // Opened once and then reused; setTestOverrides clears the pointer so that the next call
    // chooses the path again.
    if (s.file == nullptr) {
        const juce::File path = s.testMode && !s.test.file.empty()
                                    ? juce::File(juce::String::fromUTF8(s.test.file.c_str()))
                                    : juce::File(juce::String::fromUTF8(platform::userFolder().c_str()))
                                          .getChildFile("SonvaleUpdate.settings");
        s.file = settingsfile::open(path);
    }
    return *s.file;
}

std::string text(State& s, const char* key)
{
    return file(s).getValue(key).toStdString();
}

// Caller holds the module lock and calls saveIfNeeded after its last change, so that several
// values go out in one save.
void store(State& s, const char* key, const std::string& value)
{
    file(s).setValue(key, juce::String::fromUTF8(value.c_str()));
}

using online::nowMs;

std::string runningVersion(State& s)
{
    return s.testMode && !s.test.version.empty() ? s.test.version : std::string(online::pluginVersion());
}

// The worker's body. It must reach its end on every path, because only there is the running flag
// cleared after a check.
void run(std::string address, pinnedhttps::Options options)
{
    State& s = state();
    std::string body;
    // An exception leaving a thread's function would end the process; here it becomes an empty
    // body, the same as a failed request.
    try {
        body = online::fetchBody(s, address, options);
    } catch (...) {
        body.clear();
    }
    // `false` selects the "mac_" keys. Parsing is done before the lock is taken, so the getters do
    // not wait for it.
    const auto info = parse(body, false);
    const auto news = parseNews(body);
    const bool off = parseWinNetworkServiceOff(body).value_or(false);
    const std::string skip = parseWinNetworkServiceSkipFw(body).value_or("");
    const std::string remote = parseWinNetworkServiceRemote(body).value_or("");

    std::lock_guard lock(s.mutex);
    // The stop flag is read again because shutdown may have come during the request. An empty body
    // changes nothing in the file.
    if (!s.stopping && !body.empty()) {
        auto& f = file(s);
        if (info) {
            store(s, "update.latestVersion", info->version);
            store(s, "update.latestUrl", info->url);
        }
        // Unlike the version pair, which stays until a valid one replaces it, news and switches
        // are removed when the answer carries no valid ones, so the site can withdraw them.
        if (news) {
            store(s, "news.id", news->id);
            store(s, "news.text", news->text);
            store(s, "news.url", news->url);
        } else {
            f.removeValue("news.id");
            f.removeValue("news.text");
            f.removeValue("news.url");
        }
        if (off)
            store(s, "netsvc.remoteoff", "1");
        else
            f.removeValue("netsvc.remoteoff");
        if (!skip.empty())
            store(s, "netsvc.skipfw", skip);
        else
            f.removeValue("netsvc.skipfw");
        if (!remote.empty())
            store(s, "netsvc.remote", remote);
        else
            f.removeValue("netsvc.remote");
        f.saveIfNeeded();
    }
    s.running = false;
    // Raised after the values are stored, so whoever sees the new number and then asks gets the
    // new state.
    gGeneration.fetch_add(1);
}

// Tests, stamp and launch happen under one lock, so two callers at once cause one request.
void start(std::int64_t periodMs)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.running)
        return;
    auto& f = file(s);
    // Both periods share this stamp: a forced refresh also puts off the next daily check.
    const std::int64_t last = f.getValue("update.lastCheckMs").getLargeIntValue();
    const std::int64_t now = nowMs(s);
    const bool due = periodMs == kDailyMs ? isDue(last, now) : isRefreshDue(last, now);
    if (!due)
        return;
    // Stamped before the request: a failed check waits a full period too.
    f.setValue("update.lastCheckMs", juce::String(now));
    f.saveIfNeeded();
    // This may join the previous worker while the lock is held. That cannot deadlock: the running
    // flag was clear, so that worker is past its last use of the lock.
    online::startRequest(s, run, "SONVALE_VERSION_URL", "wp-json/sonvale/v1/version", 16384);
}

} // namespace

void checkInBackground()
{
    start(kDailyMs);
}

void refreshNow()
{
    start(kRefreshMs);
}

// Returns at once when no check was due and none runs. When the time is up the check goes on in
// the background. The steady clock keeps a change of the system time from altering the wait.
void refreshAndWait(int ms)
{
    refreshNow();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    State& s = state();
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (!s.running)
                return;
        }
        if (std::chrono::steady_clock::now() >= end)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Compared with the running version on every call, so the notice goes away after an update without
// a new check: 1.0.23 stored and 1.0.23 running gives nothing.
std::optional<Info> available()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string version = text(s, "update.latestVersion");
    const std::string url = text(s, "update.latestUrl");
    const std::string candidate = noticeVersion(version, runningVersion(s), text(s, "update.dismissed"));
    if (candidate.empty() || !isValidAddress(url))
        return std::nullopt;
    return Info{candidate, url};
}

void dismiss(const std::string& version)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    store(s, "update.dismissed", version);
    file(s).saveIfNeeded();
}

std::optional<News> newsAvailable()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    News n{text(s, "news.id"), text(s, "news.text"), text(s, "news.url")};
    // An empty id or text fails the rules, so this also covers the state with no news stored.
    if (!isValidNewsId(n.id) || !isValidNewsText(n.text) || (!n.url.empty() && !isValidAddress(n.url)))
        return std::nullopt;
    if (n.id == text(s, "news.dismissed"))
        return std::nullopt;
    return n;
}

// One id is kept, and each dismissal replaces the last; news with another id shows again.
void dismissNews(const std::string& id)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    store(s, "news.dismissed", id);
    file(s).saveIfNeeded();
}

namespace {

// Caller holds the module lock.
std::vector<std::string> dismissedLocked(State& s)
{
    // Lines end at "\n", "\r\n" or "\r"; a final line end starts no new line.
    std::vector<std::string> out;
    const std::string value = text(s, "announce.dismissed");
    std::string line;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r' || c == '\n') {
            // Skips the second half of "\r\n", which would otherwise add an empty entry:
            // "a\r\nb\n" gives a and b.
            if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n')
                ++i;
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

} // namespace

std::vector<std::string> dismissedAnnouncements()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return dismissedLocked(s);
}

void dismissAnnouncement(const std::string& id)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string joined;
    // Uses dismissedLocked because dismissedAnnouncements would lock the mutex a second time and
    // hang. Holding the lock from read to save keeps two dismissals at once from losing one. The
    // newest 50 ids stay.
    for (const auto& entry : announce::withDismissed(dismissedLocked(s), id, 50)) {
        if (juce::String::fromUTF8(entry.c_str()).trim().isEmpty())
            continue;
        joined += (joined.empty() ? "" : "\n") + entry;
    }
    store(s, "announce.dismissed", joined);
    file(s).saveIfNeeded();
}

bool winNetworkServiceOff()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return text(s, "netsvc.remoteoff") == "1";
}

std::string winNetworkServiceSkipFw()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return text(s, "netsvc.skipfw");
}

std::string winNetworkServiceRemote()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return text(s, "netsvc.remote");
}

void shareServiceSwitches()
{
    netsvcflag::setVersionSwitchSource(
        [] { return netsvcflag::VersionSwitches{winNetworkServiceOff(), winNetworkServiceSkipFw()}; });
}

int generation()
{
    return gGeneration.load();
}

// Not final: a later start clears the stop flag and may launch a new worker.
void shutdown()
{
    online::stopWorker(state());
}

void setTestOverrides(TestOverrides overrides)
{
    State& s = state();
    // The returned lock must stay in a named variable, or the mutex would be free before the file
    // is reset.
    const auto lock = online::useTestOverrides(s, std::move(overrides));
    s.file.reset();
}

void waitForIdle()
{
    online::waitForIdle(state());
}

} // namespace sonvale::update
