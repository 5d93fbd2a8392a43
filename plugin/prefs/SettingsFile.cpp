#include "plugin/prefs/SettingsFile.h"

#include "platform/Log.h"
#include "platform/UserFolder.h"
#include "plugin/relay/RelayMessages.h"

#include <memory>
#include <mutex>

namespace sonvale::settingsfile {
namespace {

std::mutex& fileMutex()
{
    static std::mutex m;
    return m;
}

// The last file reported as unreadable, so the many readers of one broken
// file add a single line. Guarded by fileMutex().
juce::String& reportedUnreadable()
{
    static juce::String path;
    return path;
}

} // namespace

juce::PropertiesFile::Options options(const char* applicationName)
{
    juce::PropertiesFile::Options o;
    o.applicationName = applicationName;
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
    const juce::File path = overrideFile == juce::File() ? sharedFile() : overrideFile;
    auto file = std::make_unique<juce::PropertiesFile>(path, options());
    auto& reported = reportedUnreadable();
    if (file->isValidFile()) {
        if (reported == path.getFullPathName())
            reported.clear();
    } else {
        // A hand edit that broke the file still holds the user's choices (the
        // analytics opt-out among them): read as defaults, never saved over.
        if (reported != path.getFullPathName()) {
            reported = path.getFullPathName();
            log::writef(log::Level::warning, log::Dest::systemLog,
                        "[Sonvale] the settings file %s could not be read: defaults in use, the file is left as it is",
                        relaymsg::forLog(path.getFullPathName().toStdString(), relaymsg::kLogErrorBytes).c_str());
        }
        auto readOnly = options();
        readOnly.doNotSave = true;
        file = std::make_unique<juce::PropertiesFile>(path, readOnly);
    }
    use(*file);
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
