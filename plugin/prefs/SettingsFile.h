#pragma once
// The shared per-user settings file "Sonvale.settings" (XML properties) in
// the user folder of platform/UserFolder.h. Every module that keeps a key
// there (language, recording default, stop confirmation, UI scale,
// analytics, network-service switch) opens it through here, afresh per call.
//
// One process-wide lock serialises every opening, so two modules saving
// different keys at the same moment cannot drop each other's change. A file
// that exists but cannot be read reads as all defaults and is never saved
// over (its saves fail); the log says so once.
// Thread: any; the lock is held for the whole open-read/modify-save.
#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <mutex>

namespace sonvale::settingsfile {

// Application `applicationName`, suffix "settings", folder "Sonvale", XML;
// JUCE's defaults otherwise.
juce::PropertiesFile::Options options(const char* applicationName = "Sonvale");

// The shared file's path: <user folder>/Sonvale.settings.
juce::File sharedFile();

// Opens `overrideFile` (or the shared file when it is the empty File) under
// the process-wide lock and hands it to `use`. A write calls setValue and
// then saveIfNeeded inside `use`.
void withFile(const juce::File& overrideFile, const std::function<void(juce::PropertiesFile&)>& use);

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
