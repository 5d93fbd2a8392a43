/*
 * Opens the settings file for one short operation at a time and builds single-key reads and writes
 * on that. A ModuleKey call takes its own lock first and the file lock inside withFile second;
 * keep that order to avoid deadlock.
 */
#include "plugin/ui/SettingsFile.h"

#include "platform/UserFolder.h"

#include <mutex>

namespace sonvale::settingsfile {
namespace {

std::mutex& fileMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

juce::PropertiesFile::Options options()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Sonvale";
    o.filenameSuffix = "settings";
    o.folderName = "Sonvale";
    o.osxLibrarySubFolder = "Application Support";
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    return o;
}

juce::File sharedFile()
{
    return juce::File(juce::String::fromUTF8(sonvale::platform::userFolder().c_str())).getChildFile("Sonvale.settings");
}

void withFile(const juce::File& overrideFile, const std::function<void(juce::PropertiesFile&)>& use)
{
    std::lock_guard lock(fileMutex());
    // Declared after the lock, so it is destroyed first and a save made by its destructor still
    // happens under the lock. The path is given outright, so the folder names in options() do not
    // affect it.
    juce::PropertiesFile file(overrideFile == juce::File() ? sharedFile() : overrideFile, options());
    // The mutex is not recursive, so use must not call withFile again.
    use(file);
}

bool ModuleKey::readBool(bool fallback)
{
    std::lock_guard lock(mu);
    bool value = fallback;
    withFile(testFile, [&](juce::PropertiesFile& f) { value = f.getBoolValue(key, fallback); });
    return value;
}

juce::String ModuleKey::readText(const juce::String& fallback)
{
    std::lock_guard lock(mu);
    juce::String value = fallback;
    withFile(testFile, [&](juce::PropertiesFile& f) { value = f.getValue(key, fallback); });
    return value;
}

void ModuleKey::write(const juce::var& value)
{
    std::lock_guard lock(mu);
    withFile(testFile, [&](juce::PropertiesFile& f) {
        f.setValue(key, value);
        f.saveIfNeeded();
    });
}

void ModuleKey::setTestFile(const juce::File& file)
{
    std::lock_guard lock(mu);
    testFile = file;
}

} // namespace sonvale::settingsfile
