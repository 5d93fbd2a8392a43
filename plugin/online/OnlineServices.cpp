#include "plugin/online/OnlineServices.h"

#include "platform/UrlOpener.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/VersionCheck.h"
#include "plugin/prefs/SettingsFile.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

std::atomic<void (*)()> gUnloadFirstStep{nullptr};

} // namespace

namespace sonvale::online {

void setUnloadFirstStep(void (*step)())
{
    gUnloadFirstStep.store(step);
}

void shutdownAll()
{
    analytics::shutdown();
    update::shutdown();
    announce::fetch::shutdown();
    // After the version check's last save: its changes may be among them.
    settingsfile::finishPendingSaves();
}

} // namespace sonvale::online

// The module's own finaliser: no worker of ours may outlive the code it runs.
// The parked streams end first (the plug-in's first step), so that an event
// their teardown records is dropped with the sender's queue instead of
// starting a new sender after it stopped. Nothing is sent at exit: destroying a parked stream records no
// "stream_ended", and the queue is discarded, not flushed. The web-address
// openers that finished are collected; one still running is never waited for.
__attribute__((destructor)) static void sonvaleOnlineModuleUnload()
{
    if (auto* step = gUnloadFirstStep.load())
        step();
    sonvale::online::shutdownAll();
    sonvale::platform::reapOpenedChildren(false);
}

namespace sonvale::online {

void armExitHook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL frees its tables from an exit handler; ours is registered
        // after it, so at exit it runs first and no worker is left inside
        // OpenSSL when they go. A finaliser alone runs too late at exit.
        OPENSSL_init_ssl(0, nullptr);
        std::atexit(sonvaleOnlineModuleUnload);
    });
}

} // namespace sonvale::online
