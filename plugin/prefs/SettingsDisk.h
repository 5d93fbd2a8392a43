#pragma once
// The disk side of the settings files (SettingsFile.h): a file read through
// the process-wide parse, and one try at writing changes into it under the
// lock between processes. Nothing here keeps a change that a try did not
// write: KeptChanges.h does.
//
// Thread: any. A try never waits for another process.
#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/SettingsXml.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonvale::settingsfile {

// Sets and removes by key: a value, or removed.
using Changes = std::map<juce::String, std::optional<juce::String>>;

void makeChanges(Values& values, const Changes& changes);

struct Read {
    bool readable = true;
    std::string problem; // why not, when not readable
    std::shared_ptr<const Values> values;
};

// The file at `path` as it is now: parsed once per change of the file, the
// parse kept process-wide. A file that exists but is no settings file reads
// as no values, and the log says so once.
[[nodiscard]] Read readNow(const juce::File& path);

enum class Outcome {
    written, // what fits is in the file (and what did not is in leftOut)
    busy,    // another process holds the file's lock: nothing written
    failed,  // nothing written, for `problem`
};

struct WriteTry {
    Outcome outcome = Outcome::failed;
    std::string problem;
    // When written: what the file holds now, and the changes left out
    // because with them the file would be larger than kMaxSettingsBytes.
    std::shared_ptr<const Values> values;
    std::vector<juce::String> leftOut;
};

// Writes `changes` into the file at `path` as it is now (read again under
// the lock between processes, had at once or not at all), through its links,
// whole: a temporary file beside the target renamed over it. An unreadable
// file is never written over, and no folder is made at the end of a link.
// When the file would pass kMaxSettingsBytes, the changes that add the most
// to it are left out first, until it fits.
[[nodiscard]] WriteTry writeChanges(const juce::File& path, const Changes& changes);

} // namespace sonvale::settingsfile
