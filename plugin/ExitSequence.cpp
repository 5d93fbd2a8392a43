// The plug-in's exit, in order. The exit handlers that the online services,
// the session registry and the settings files' worker arm when they start
// workers run it, and so does the module's finaliser below; it runs once, at
// the first of them. Every step is safe however late it comes: the state
// each one walks (the daemon links, the registry, the services' state, the
// kept settings changes, the openers) is never destroyed. A child forked
// from the host runs none of it (platform/ExitSequence.h).
// The connection check's threads are stopped by a hook of their own
// (plugin/checkconn/CheckThreads.cpp), armed after the TLS and WebSocket
// state they use, so it runs before that state is cleaned up; it is safe to
// run more than once and in any order with this one.
#include "plugin/ExitSequence.h"

#include "platform/ExitSequence.h"
#include "platform/UrlOpener.h"
#include "plugin/discovery/DaemonSocket.h"
#include "plugin/online/OnlineServices.h"
#include "plugin/prefs/KeptChanges.h"
#include "plugin/session/SessionRegistry.h"

void sonvaleExitSequence()
{
    // 1. Daemon calls in flight end at once: no parked stream's teardown
    //    below waits for a daemon that does not answer.
    sonvale::discoveryd::abandonCallsAtExit();
    // 2. The parked streams end, and the registry's worker is joined. Their
    //    teardown records no "stream_ended"; anything it queues goes in 3.
    SessionRegistry::instance().shutdownForUnload();
    // 3. The online services stop; their queue is discarded, not sent.
    sonvale::online::shutdownAll();
    // 4. The settings changes not written yet get their last try, bounded
    //    as a whole (after the version check's last save: its changes may be
    //    among them); what is still not written is logged as not saved, and
    //    so is a change made later that one try does not write.
    sonvale::settingsfile::lastTryAtExit();
    // 5. The web-address openers that finished are collected; one still
    //    running is never waited for.
    sonvale::platform::reapOpenedChildren(false);
}

// The module is linked NODELETE (-z nodelete), so a host's dlclose never
// unmaps it: this runs at exit after the exit handlers, and finds the
// sequence done.
__attribute__((destructor)) static void sonvaleModuleUnload()
{
    sonvale::exitsequence::run();
}
