#include "plugin/online/OnlineServices.h"

#include "platform/ExitSequence.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/VersionCheck.h"

#include <openssl/ssl.h>

#include <mutex>

namespace sonvale::online {

void shutdownAll()
{
    analytics::shutdown();
    update::shutdown();
    announce::fetch::shutdown();
}

void armExitHook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL frees its tables from an exit handler; the exit sequence's
        // is registered after it, so at exit it runs first and no worker is
        // left inside OpenSSL when they go. A finaliser alone runs too late.
        OPENSSL_init_ssl(0, nullptr);
        exitsequence::armAtExit();
    });
}

} // namespace sonvale::online
