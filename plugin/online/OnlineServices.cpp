#include "plugin/online/OnlineServices.h"

#include "plugin/online/AnalyticsFormat.h"
#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/VersionCheck.h"
#include "plugin/session/SessionRegistry.h"

namespace sonvale::online {

void shutdownAll()
{
    analytics::shutdown();
    update::shutdown();
    announce::fetch::shutdown();
}

} // namespace sonvale::online

// The module's own finaliser: no worker of ours may outlive the code it runs.
// The parked streams end first, so that their last events are not left
// behind a sender that has already stopped.
__attribute__((destructor)) static void sonvaleOnlineModuleUnload()
{
    sonvaleRegistryWillTerminate();
    sonvale::online::shutdownAll();
}
