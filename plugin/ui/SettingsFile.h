#pragma once
// The shared per-user settings file "Sonvale.settings" (XML properties) in
// the user folder of platform/UserFolder.h. Every module that keeps a key
// there (language, recording default, stop confirmation, UI scale,
// analytics, network-service switch) opens it through here, afresh per call.
//
// One process-wide lock serialises every opening, so two modules saving
// different keys at the same moment cannot drop each other's change.
// Thread: any; the lock is held for the whole open-read/modify-save.
#include <juce_data_structures/juce_data_structures.h>

#include <functional>

namespace sonvale::settingsfile {

// Application "Sonvale", suffix "settings", folder "Sonvale", XML; JUCE's
// defaults otherwise.
juce::PropertiesFile::Options options();

// The shared file's path: <user folder>/Sonvale.settings.
juce::File sharedFile();

// Opens `overrideFile` (or the shared file when it is the empty File) under
// the process-wide lock and hands it to `use`. A write calls setValue and
// then saveIfNeeded inside `use`.
void withFile(const juce::File& overrideFile, const std::function<void(juce::PropertiesFile&)>& use);

// One key read or written the usual way: opened afresh, the one key changed,
// saved at once. A read gives `fallback` when the key is absent.
[[nodiscard]] bool readBool(const juce::File& overrideFile, const char* key, bool fallback);
[[nodiscard]] juce::String readText(const juce::File& overrideFile, const char* key, const juce::String& fallback);
void writeValue(const juce::File& overrideFile, const char* key, const juce::var& value);

} // namespace sonvale::settingsfile
