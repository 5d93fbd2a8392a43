#pragma once
// The online services' threads as a whole: analytics sender, version check
// and announcement fetch. Thread: any but their own workers.
namespace sonvale::online {

// Stops every service and joins its worker: the last live processor calls
// it, and so does the exit sequence (after the parked streams have ended, so
// their last events are queued first). Never waits for another process.
void shutdownAll();

// Arms the exit sequence so that it runs at process exit before OpenSSL
// cleans up (glibc never unloads the module, so exit is when this runs).
// Called before any worker of the online services starts; cheap after the
// first call.
void armExitHook();

} // namespace sonvale::online
