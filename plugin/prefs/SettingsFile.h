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
// and is never saved over (its saves fail); the log says so once. A save goes
// through a link to its target and keeps the link.
//
// One process-wide lock serialises every withFile, so two modules saving
// different keys at the same moment cannot drop each other's change. Across
// processes (two hosts, a host and its plug-in scanner) a save holds a lock
// file beside the file it writes (".<name>.lock", `flock`), reads the file
// again under it and writes what it holds with this holder's changes made, so
// no save reported as done is lost. A save never waits for that lock: when
// another process holds it (stopped in a debugger mid-save, a slow network
// home), the changes are kept in this process, every open here reads them,
// and a worker writes them as soon as the lock is free, however long that
// takes and whether or not a plug-in instance is left; only the process's
// exit ends that (see finishPendingSaves). A save that fails says so in the
// log (an unreadable file has said so when it was read).
//
// A file is written with references only where XML needs them (see
// fileText in SettingsXml.h), so a file the read takes can be written back;
// a value that would take it past kMaxSettingsBytes is left out of the save
// with a line in the log, and the other values are written.
// Thread: any; withFile holds the process-wide lock for the open-read/modify-
// save, never while waiting for another process.
#include <juce_data_structures/juce_data_structures.h>

#include <chrono>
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

// The values of one settings file, as read when opened: shared with the
// process-wide parse until the first change, which stays in memory until
// saveIfNeeded. Values are text; keys are case-sensitive.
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

    // False when the file exists but could not be read or parsed: the values
    // are defaults and every save fails.
    [[nodiscard]] bool isValidFile() const noexcept { return readable; }
    // Writes the changes made since opening or the last save into the file
    // as it is now (read again under the lock between processes), together
    // with this process's kept changes: whole, a temporary file beside the
    // link's target renamed over it. The values are then those of the file.
    // Makes no folder at the end of a link. When another process holds the
    // lock the changes are kept for a later write (see above) and this is
    // true. False when the file is or has become unreadable or the write
    // failed: nothing is written then, and the changes stay with this object.
    // False too when one of its values was left out for size (see above):
    // the others are written, and that one reads as the file has it.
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

// Writes what is kept for a later write, waiting for another process's lock
// at most `bound`: the process's exit (its exit sequence), never an
// instance's close. What is still not written then is dropped with one line
// per file in the log that says it was not saved; false then. The worker that
// writes kept changes is stopped and joined (a later keep starts it again).
// Thread: any but that worker.
bool finishPendingSaves(std::chrono::milliseconds bound = std::chrono::seconds(2));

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
