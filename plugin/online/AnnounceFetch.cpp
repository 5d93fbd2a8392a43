/*
 * Keeps the last accepted announcement feed in one lasting State, mirrored in a JSON cache file,
 * and serves the items that apply now. checkInBackground loads the cache on first use and, when a
 * fetch is due, stamps the attempt and starts run on a worker. run fetches, verifies the reply
 * against the held revision and replaces the held feed only if it is accepted. items selects from
 * that feed under the same lock and never starts a request itself.
 */
#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/OnlineServices.h"
#include "plugin/online/OnlineWorker.h"

#include "platform/SmallFile.h"
#include "platform/UserFolder.h"
#include "plugin/net/PinnedHttps.h"
#include "plugin/online/OnlineSettings.h"
#include "plugin/prefs/UiLanguage.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sonvale::announce {

bool fetchDue(std::int64_t lastMs, std::int64_t nowMs)
{
    // The subtraction comes last, when lastMs is positive and not after nowMs, so it cannot
    // overflow. With lastMs 1000, a fetch is not yet due at 21600999 but is at 21601000.
    return lastMs <= 0 || nowMs < lastMs || nowMs - lastMs > 21599999;
}

std::string localeTagFor(const std::string& language, const std::string& region)
{
    if (language == "pt" && region == "BR")
        return "pt-br";
    // An empty or other region of "zh" gives "zh-hans"; the comparisons are case-sensitive.
    if (language == "zh")
        return region == "TW" || region == "HK" || region == "MO" ? "zh-hant" : "zh-hans";
    return language.empty() ? "en" : language;
}

namespace fetch {
namespace {

constexpr std::uintmax_t kMaxCacheBytes = 65536;

// body is the envelope exactly as received, because load must verify it again; held is the result
// of that verification.
struct State : online::WorkerState<TestOverrides> {
    bool loaded = false;
    std::int64_t lastAttemptMs = 0;
    std::int64_t heldRev = 0;
    std::string body;
    Feed held;
};

State& state()
{
    return online::lastingState<State>();
}

std::atomic<int> gGeneration{0};

using online::nowMs;

std::vector<KeyEntry> keys(State& s)
{
    return s.testMode ? s.test.keys : productionKeys();
}

std::filesystem::path cachePath(State& s)
{
    if (s.testMode && !s.test.cacheFile.empty())
        return s.test.cacheFile;
    return std::filesystem::path(platform::userFolder()) / "announcements-cache.json";
}

// Caller holds the module lock.
void load(State& s)
{
    // Set before the file is read, so a missing or broken cache is not read again on every call.
    s.loaded = true;
    s.lastAttemptMs = 0;
    s.heldRev = 0;
    s.body.clear();
    s.held = Feed();
    const auto path = cachePath(s);
    // A FIFO or a device put here must not hang the window that asks.
    const auto file = platform::readSmallFile(path.string(), kMaxCacheBytes);
    if (file.status != platform::SmallFile::Status::ok)
        return;
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    const auto j = nlohmann::json::parse(file.text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return;
    // Each field is checked by itself: one that is missing or of the wrong type keeps its reset
    // value and the others still load.
    if (const auto it = j.find("lastAttemptMs"); it != j.end() && it->is_number_integer())
        s.lastAttemptMs = it->get<std::int64_t>();
    if (const auto it = j.find("heldRev"); it != j.end() && it->is_number_integer())
        s.heldRev = it->get<std::int64_t>();
    if (const auto it = j.find("body"); it != j.end() && it->is_string())
        s.body = it->get<std::string>();
    // Verified against the current time and the stored revision. If the envelope is refused,
    // heldRev stays and items returns nothing.
    if (!s.body.empty())
        s.held = verifyFeed(s.body, keys(s), nowMs(s) / 1000, s.heldRev);
}

// Caller holds the module lock. A failure to write is not reported.
void save(State& s)
{
    const auto path = cachePath(s);
    // The replace handler in dump below turns invalid UTF-8 into a substitute character, where the
    // default would throw.
    const nlohmann::json j = {{"body", s.body}, {"heldRev", s.heldRev}, {"lastAttemptMs", s.lastAttemptMs}};
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Written beside and renamed over, so a reader never sees half a file.
    const auto temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!out)
            return;
    }
    std::filesystem::rename(temporary, path, ec);
}

void run(std::string address, pinnedhttps::Options options)
{
    State& s = state();
    std::string body = online::fetchBody(s, address, options);
    // Taken only after the fetch, then held through verification, so heldRev cannot change between
    // the check and the update.
    std::lock_guard lock(s.mutex);
    if (!s.stopping && !body.empty()) {
        Feed feed = verifyFeed(body, keys(s), nowMs(s) / 1000, s.heldRev);
        if (feed.accepted) {
            s.body = std::move(body);
            s.heldRev = feed.rev;
            s.held = std::move(feed);
            save(s);
            // Raised once held is in place, so a view that sees the new number gets the new feed
            // from items.
            gGeneration.fetch_add(1);
        }
    }
    // Cleared after a refused or empty reply too, or checkInBackground would return early from
    // then on.
    s.running = false;
}

} // namespace

void checkInBackground()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.running)
        return;
    if (!s.loaded)
        load(s);
    const std::int64_t now = nowMs(s);
    if (!fetchDue(s.lastAttemptMs, now))
        return;
    // Stamped before the request: a failing fetch waits the full period too.
    s.lastAttemptMs = now;
    // Written to disk as well, so a plug-in loaded again during the request also waits.
    save(s);
    online::startRequest(s, run, "SONVALE_ANNOUNCE_URL", "wp-json/sonvale/v1/announcements", kMaxEnvelopeBytes);
}

std::vector<Item> items(ClientTier tier)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.loaded)
        load(s);
    if (!s.held.accepted || s.held.items.empty())
        return {};
    Client client;
    client.target = "plugin-mac";
    client.version = online::pluginVersion();
    client.tier = tier;
    client.language = localeTag();
    // The dismissed list is empty, so no item is left out here for having been dismissed.
    return select(s.held, client, nowMs(s) / 1000, {});
}

int generation()
{
    return gGeneration.load();
}

void shutdown()
{
    online::stopWorker(state());
}

// Takes no module lock, so items can call it while holding that lock.
std::string localeTag()
{
    const auto locale = uilanguage::current();
    return localeTagFor(locale.language.toStdString(), locale.region.toStdString());
}

void setTestOverrides(TestOverrides overrides)
{
    State& s = state();
    // The returned lock must live until load is done, since load expects its caller to hold it.
    const auto lock = online::useTestOverrides(s, std::move(overrides));
    load(s);
    gGeneration.fetch_add(1);
}

void waitForIdle()
{
    online::waitForIdle(state());
}

} // namespace fetch
} // namespace sonvale::announce
