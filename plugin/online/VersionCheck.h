#pragma once
// The daily version check: at most one request a day from the view's start
// (one a minute for a forced refresh), the attempt stamped in the update
// state file before the request, every field of the answer validated (what
// fails is dropped and the previous state stays), the update and news
// notices with their dismissals, the dismissed announcements, and the
// companion-service switches. The rules are in UpdateRules.h.
//
// State file: "SonvaleUpdate.settings" (XML properties) in the per-user
// folder, opened on first use and kept open; every writer saves at once.
// Thread: any; one worker at a time; the module lock is never held during
// the request. shutdown() cancels the request in flight and joins the worker.
#include "plugin/online/UpdateRules.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonvale::update {

// Starts a check when one is due: daily, or for refreshNow once a minute.
void checkInBackground();
void refreshNow();
// refreshNow, then waits until no check runs or `ms` passed (negative: 0).
void refreshAndWait(int ms);

std::optional<Info> available();
void dismiss(const std::string& version);
std::optional<News> newsAvailable();
void dismissNews(const std::string& id);
std::vector<std::string> dismissedAnnouncements();
void dismissAnnouncement(const std::string& id);

bool winNetworkServiceOff();
std::string winNetworkServiceSkipFw();
std::string winNetworkServiceRemote();
// Makes the companion-service switches (remote off, firewall skip list)
// answer from what this module keeps, read afresh on every question.
void shareServiceSwitches();

// Advances after every finished check (failed ones included).
int generation();
void shutdown();

// Tests only; nothing in the plug-in calls these. Runs shutdown, then uses
// `address` instead of the version endpoint, `file` as the state file (read
// afresh), `version` as the running version, `extraRootsPem` as a further
// trust anchor and `clockMs` (empty: the system clock) for the cadence.
struct TestOverrides {
    std::string address;
    std::string file;
    std::string version;
    std::string extraRootsPem;
    std::function<std::int64_t()> clockMs;
};
void setTestOverrides(TestOverrides overrides);
// Joins the worker of the last check.
void waitForIdle();

} // namespace sonvale::update
