#pragma once
// The settings changes a save could not write yet, and the worker that
// writes them. One rule for every reason a change is not written: another
// process holds the file's lock, the file cannot be read or written (a
// folder in its place, a broken hand edit, a full or read-only disk), or with
// the change the file would pass kMaxSettingsBytes. The change is kept in
// this process, every open of the file here reads it, and the worker tries
// it again, at 20 ms at first and then twice as long each time up to one try
// every 2 s, until it is written, for as long as the process lives and
// whether or not a plug-in instance is left. A cause other than the lock is
// said once in the log (a change left out for size once per key) until the
// file is written. Only the process's exit ends that: lastTryAtExit. Within
// the process, the writes of one file keep the order of its changes.
//
// Thread: any. The worker never runs a caller's code.
#include "plugin/prefs/SettingsDisk.h"

#include <chrono>
#include <memory>
#include <string>

namespace sonvale::settingsfile {

enum class SaveResult {
    written,        // every change is in the file
    waitingForLock, // kept: another process holds the file's lock
    notWritten,     // kept: the write failed, or a change was left out for size
};

struct Saved {
    SaveResult result = SaveResult::notWritten;
    // When the file was written: its values with what is still kept made.
    std::shared_ptr<const Values> values;
};

// Writes `changes` of the file at `file` now, with what is kept for it
// already, or keeps them (see above).
[[nodiscard]] Saved save(const juce::File& file, const Changes& changes);

// `values` with the changes kept for the file opened at `path` made.
[[nodiscard]] std::shared_ptr<const Values> withKept(const std::string& path, std::shared_ptr<const Values> values);

// The last try (the process's exit, never an instance's close): stops the
// worker, then writes what is kept. It waits for another process's lock
// until `bound` has passed; what is still not written is dropped with one
// line per file in the log that says what was not saved and why: at once for
// any other cause. The whole try, a write in progress included, ends within
// `bound` (or half a second, when that is shorter): a write still going then
// is left to finish or not as the process ends, and its changes are said not
// saved. False when something was dropped. A change kept later starts the
// worker again.
// Thread: any but the worker.
bool finishPendingSaves(std::chrono::milliseconds bound);

// The process's exit: finishPendingSaves within 2 s. A change made after it
// (a host's exit handler that runs after the plug-in's) gets one try, and
// what that does not write is dropped with its line at once. A child forked
// from the process keeps and writes its own changes, never its parent's, and
// its exit runs this for them.
void lastTryAtExit();

} // namespace sonvale::settingsfile
