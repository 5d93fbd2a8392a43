#pragma once
// The shared per-user settings file "Sonvale.settings" (XML properties) in
// the user folder of platform/UserFolder.h, and the reading and saving of
// every file of that form the plug-in keeps. Every module that keeps a key
// in the shared file (language, recording default, stop confirmation, UI
// scale, analytics, network-service switch) opens it through here.
//
// The file is outside input: only a regular file (links followed) of at most
// kMaxSettingsBytes is read, opened without blocking, so a FIFO, a device or
// a huge file cannot hang or stall the host. It is parsed once per change of
// the file (the parse is kept process-wide, keyed by the file's identity), not
// at every read. A file that exists but cannot be read reads as all defaults
// and is never saved over; the log says so once. A save goes through a link
// to its target and keeps the link.
//
// One process-wide lock serialises every withFile, so two modules saving
// different keys at the same moment cannot drop each other's change. Across
// processes (two hosts, a host and its plug-in scanner) a save holds a lock
// file beside the file it writes (".<name>.lock", `flock`), reads the file
// again under it and writes what it holds with this holder's changes made, so
// no save reported as done is lost (SettingsDisk.h). A save never waits for
// that lock. A change that a save does not write, for that or any other
// reason, is kept in this process, read by every open here, and written as
// soon as it can be (KeptChanges.h).
//
// A save writes the file back as it was read: values nobody changed keep
// their bytes, so a file the read took never grows past what it takes by
// them; a changed value is written with references only where XML needs them
// (see fileText in SettingsXml.h). A change that would take the file past
// kMaxSettingsBytes is kept back until it fits, with a line in the log, and
// the other changes are written.
// Thread: any; withFile holds the process-wide lock for the open-read/modify-
// save, never while waiting for another process.
#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sonvale::settingsfile {

inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// Application `applicationName`, suffix "settings", folder "Sonvale", XML;
// JUCE's defaults otherwise. (The file format; tests write files with it.)
juce::PropertiesFile::Options options(const char* applicationName = "Sonvale");

// The shared file's path: <user folder>/Sonvale.settings.
juce::File sharedFile();

// The values of one settings file, as read when opened (with this process's
// kept changes made): shared with the process-wide parse until the first
// change, which stays in memory until saveIfNeeded. Values are text; keys are
// case-sensitive.
// Thread: one at a time (the callers' locks).
class Settings {
public:
    using Values = std::map<juce::String, juce::String>;

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // `fallback` when the key is absent.
    [[nodiscard]] juce::String getValue(const juce::String& key, const juce::String& fallback = {}) const;
    // A number other than zero or "true" (any case) is true, as JUCE's
    // properties read it.
    [[nodiscard]] bool getBoolValue(const juce::String& key, bool fallback) const;
    [[nodiscard]] bool containsKey(const juce::String& key) const;
    void setValue(const juce::String& key, const juce::var& value);
    void removeValue(const juce::String& key);

    // False when the file existed but could not be read or parsed when
    // opened (the values are then defaults, with this process's kept
    // changes) and no save has written it since.
    [[nodiscard]] bool isValidFile() const noexcept { return readable; }
    // Writes the changes made since opening or the last save into the file
    // as it is now, together with this process's kept changes: whole, a
    // temporary file beside the link's target renamed over it. The values
    // are then those of the file, with what is still kept. Makes no folder
    // at the end of a link. A change not written is kept (see above), and
    // this object goes on holding it. True when every change was written or
    // waits only for another process's lock; false when the write failed or
    // a change was kept back for size.
    bool saveIfNeeded();
    [[nodiscard]] const juce::File& getFile() const noexcept { return file; }

private:
    friend std::unique_ptr<Settings> open(const juce::File& path);
    Settings(juce::File path, bool readable, std::shared_ptr<const Values> values);
    Values& own();

    juce::File file;
    bool readable = true;
    std::shared_ptr<const Values> values;
    std::shared_ptr<Values> owned; // `values` once changed, until saved
    // Every set and remove since opening or the last save, also those that
    // match this object's copy: a value, or removed. The file may hold
    // another process's value by now.
    std::map<juce::String, std::optional<juce::String>> changes;
};

// The file at `path` now, with the changes this process keeps for it made
// (see above for those and for what reads as unreadable).
std::unique_ptr<Settings> open(const juce::File& path);

// Opens `overrideFile` (or the shared file when it is the empty File) under
// the process-wide lock and hands it to `use`. A write calls setValue and
// then saveIfNeeded inside `use`.
void withFile(const juce::File& overrideFile, const std::function<void(Settings&)>& use);

// One module's key: read or written the usual way (opened afresh, the one
// key changed, saved at once) under the module's own lock, in the shared file
// or in the test file the module was pointed at.
class ModuleKey {
public:
    explicit ModuleKey(const char* name) : key(name) {}
    ModuleKey(const ModuleKey&) = delete;
    ModuleKey& operator=(const ModuleKey&) = delete;

    // `fallback` when the key is absent.
    [[nodiscard]] bool readBool(bool fallback);
    [[nodiscard]] juce::String readText(const juce::String& fallback);
    void write(const juce::var& value);
    // Later calls use `file`; the empty File returns to the shared file.
    void setTestFile(const juce::File& file);

private:
    const char* key;
    std::mutex mu;
    juce::File testFile; // guarded by mu
};

} // namespace sonvale::settingsfile
