#pragma once
// The connection check's background threads: the worker of each check run,
// the relay probe, the auto-detection jobs. Nobody waits for them while they
// run (they are detached in spirit), but each is registered here, so that the
// process never exits under one: shutdown() raises the common cancel flag,
// which every step polls, and joins them all. The module's exit hooks do the
// same, before any static the threads use is destroyed, and no thread starts
// after them (the module is linked NODELETE, so they run at exit only).
// Thread: any.
#include <atomic>
#include <cstddef>
#include <functional>

namespace sonvale::checkconn::threads {

// Starts `job` on a thread of its own. False (and `job` not run, nothing
// counted) once shutdown has begun or when no thread can be made.
bool launch(std::function<void()> job);

// Threads launched and not yet finished.
std::size_t running();

// Set by shutdown(); steps give up early when it is set.
const std::atomic<bool>& cancelled();

// Raises the cancel flag, joins every thread, then lowers the flag again
// (tests call it between cases). Must not be called from a launched thread.
void shutdown();

// Tests: the next launch finds no thread to be had.
void failNextLaunchForTest();

} // namespace sonvale::checkconn::threads
