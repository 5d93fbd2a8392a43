#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/OnlineServices.h"
#include "plugin/online/OnlineWorker.h"

#include "platform/UserFolder.h"
#include "plugin/net/PinnedHttps.h"
#include "plugin/online/OnlineSettings.h"
#include "plugin/prefs/UiLanguage.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

namespace sonvale::announce {

bool fetchDue(std::int64_t lastMs, std::int64_t nowMs)
{
    return lastMs <= 0 || nowMs < lastMs || nowMs - lastMs > 21599999;
}

std::string localeTagFor(const std::string& language, const std::string& region)
{
    if (language == "pt" && region == "BR")
        return "pt-br";
    if (language == "zh")
        return region == "TW" || region == "HK" || region == "MO" ? "zh-hant" : "zh-hans";
    return language.empty() ? "en" : language;
}

namespace fetch {
namespace {

constexpr std::uintmax_t kMaxCacheBytes = 65536;

struct State {
    std::mutex mutex; // the module lock
    std::thread worker;
    bool running = false;
    bool stopping = false;
    bool loaded = false;
    pinnedhttps::Cancel* inFlight = nullptr;
    std::int64_t lastAttemptMs = 0;
    std::int64_t heldRev = 0;
    std::string body;
    Feed held;
    bool testMode = false;
    TestOverrides test;
};

State& state()
{
    static State* s = new State(); // never freed: a late worker may still use it
    return *s;
}

std::atomic<int> gGeneration{0};

std::int64_t nowMs(State& s)
{
    if (s.testMode && s.test.clockMs)
        return s.test.clockMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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
    s.loaded = true;
    s.lastAttemptMs = 0;
    s.heldRev = 0;
    s.body.clear();
    s.held = Feed();
    const auto path = cachePath(s);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxCacheBytes)
        return;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return;
    if (const auto it = j.find("lastAttemptMs"); it != j.end() && it->is_number_integer())
        s.lastAttemptMs = it->get<std::int64_t>();
    if (const auto it = j.find("heldRev"); it != j.end() && it->is_number_integer())
        s.heldRev = it->get<std::int64_t>();
    if (const auto it = j.find("body"); it != j.end() && it->is_string())
        s.body = it->get<std::string>();
    if (!s.body.empty())
        s.held = verifyFeed(s.body, keys(s), nowMs(s) / 1000, s.heldRev);
}

// Caller holds the module lock. A failure to write is not reported.
void save(State& s)
{
    const auto path = cachePath(s);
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
    std::string body;
    // Only HTTPS: the product has no plain-HTTP path.
    if (address.size() >= 8 && strncasecmp(address.c_str(), "https://", 8) == 0) {
        pinnedhttps::Cancel cancel;
        bool skip;
        {
            std::lock_guard lock(s.mutex);
            skip = s.stopping;
            if (!skip)
                s.inFlight = &cancel;
        }
        if (!skip) {
            const pinnedhttps::Reply reply = pinnedhttps::get(address, options, &cancel);
            std::lock_guard lock(s.mutex);
            s.inFlight = nullptr;
            if (reply.status == 200)
                body = reply.body;
        }
    }
    std::lock_guard lock(s.mutex);
    if (!s.stopping && !body.empty()) {
        Feed feed = verifyFeed(body, keys(s), nowMs(s) / 1000, s.heldRev);
        if (feed.accepted) {
            s.body = std::move(body);
            s.heldRev = feed.rev;
            s.held = std::move(feed);
            save(s);
            gGeneration.fetch_add(1);
        }
    }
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
    save(s);
    if (s.worker.joinable())
        s.worker.join(); // finished: the running flag was clear
    pinnedhttps::Options options;
    options.timeoutMs = 5000;
    options.maxBodyBytes = kMaxEnvelopeBytes;
    options.useSystemRoots = true;
    options.useSystemProxy = true;
    std::string address = online::serviceAddress("SONVALE_ANNOUNCE_URL", std::string(online::kSiteRoot) + "wp-json/sonvale/v1/announcements");
    options.extraRootsPem = online::servicesExtraRoots(); // a test host's CA, as the events take it
    if (s.testMode) {
        address = s.test.address;
        options.extraRootsPem = s.test.extraRootsPem;
    }
    online::startWorker(s, run, std::move(address), std::move(options));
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

std::string localeTag()
{
    const auto locale = uilanguage::current();
    return localeTagFor(locale.language.toStdString(), locale.region.toStdString());
}

void setTestOverrides(TestOverrides overrides)
{
    shutdown();
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.testMode = true;
    s.test = std::move(overrides);
    load(s);
    gGeneration.fetch_add(1);
}

void waitForIdle()
{
    State& s = state();
    std::thread worker;
    {
        std::lock_guard lock(s.mutex);
        worker = std::move(s.worker);
    }
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
        worker.join();
}

} // namespace fetch
} // namespace sonvale::announce
