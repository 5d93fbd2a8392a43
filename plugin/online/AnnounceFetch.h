#pragma once
// The plug-in's copy of the signed announcement feed: fetched at most every
// 6 hours on a worker started by the view, the last accepted envelope, its
// revision and the last attempt kept in "announcements-cache.json" in the
// per-user folder, the cached envelope verified again when it is loaded,
// and the items that apply to this plug-in now, in the system locale's
// language. A generation counter tells the view a new feed was accepted.
// Thread: any; one worker at a time; the module lock is never held during
// the request. shutdown() cancels the request in flight and joins the worker.
#include "plugin/online/AnnounceFeed.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sonvale::announce {

// Never fetched, the clock went back, or more than 21599999 ms passed.
bool fetchDue(std::int64_t lastMs, std::int64_t nowMs);

// The tag for text selection: "pt-br" for pt_BR, "zh-hant" for zh in TW, HK
// and MO, else "zh-hans" for zh, the language itself, "en" when empty.
std::string localeTagFor(const std::string& language, const std::string& region);

namespace fetch {

void checkInBackground();
// The held feed's items for this plug-in (audience `tier`) now.
std::vector<Item> items(ClientTier tier);
int generation();
void shutdown();
// localeTagFor the system locale (never the saved UI language).
std::string localeTag();

// Tests only; nothing in the plug-in calls these. Runs shutdown, then uses
// these in place of the feed's address, the cache file, the built-in keys
// and the clock (empty: the system clock), trusts `extraRootsPem` besides
// the usual roots, reloads the cache and advances the generation.
struct TestOverrides {
    std::string address;
    std::string cacheFile;
    std::vector<KeyEntry> keys;
    std::function<std::int64_t()> clockMs;
    std::string extraRootsPem;
};
void setTestOverrides(TestOverrides overrides);
void waitForIdle();

} // namespace fetch
} // namespace sonvale::announce
