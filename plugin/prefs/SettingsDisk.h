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

// A settings file's text as read, and where its values stand in it.
struct Source {
    std::string bytes;
    Layout layout;
};

struct Read {
    bool readable = true;
    std::string problem; // why not, when not readable
    std::shared_ptr<const Values> values;
    std::shared_ptr<const Source> source; // when readable and there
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
//
// The file is written back as it was read: every value no change touches
// keeps its bytes, so a file the read took never grows by them; a changed
// value is written in fileText's spelling where the file had it (a new one at
// the end; before the last value when the file ends inside that value's end
// tag, which closes it and PROPERTIES there), a removed one taken out. When
// the file would pass kMaxSettingsBytes, the changes that add the most to it
// are left out first, until it fits (it did without them). What is written is
// what the next read finds: should the text so made read otherwise, the file
// is written in fileText's spelling instead when that fits, and not at all
// when it does not.
[[nodiscard]] WriteTry writeChanges(const juce::File& path, const Changes& changes);

} // namespace sonvale::settingsfile
