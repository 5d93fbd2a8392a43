/*
 * Opens a settings file as a set of values in memory, lets callers read or change it, and saves
 * the changes key by key rather than the whole set. A module's read or write takes its own lock,
 * then the process-wide one in withFile, which opens the file afresh for a callback. Changes wait
 * in the Settings object until saveIfNeeded hands them to save; without that call they go with the
 * object.
 */
#include "plugin/prefs/SettingsFile.h"

#include "platform/UserFolder.h"
#include "plugin/prefs/KeptChanges.h"
#include "plugin/prefs/SettingsDisk.h"

#include <mutex>
#include <string>

namespace sonvale::settingsfile {
namespace {

// Never destroyed: a module may still read a key at process exit.
std::mutex& fileMutex()
{
    static std::mutex& m = *new std::mutex;
    return m;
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

Settings::Settings(juce::File path, bool isReadable, std::shared_ptr<const Values> parsed)
    : file(std::move(path)), readable(isReadable), values(std::move(parsed))
{
}

juce::String Settings::getValue(const juce::String& key, const juce::String& fallback) const
{
    const auto it = values->find(key);
    return it == values->end() ? fallback : it->second;
}

bool Settings::getBoolValue(const juce::String& key, bool fallback) const
{
    const auto it = values->find(key);
    if (it == values->end())
        return fallback;
    // "2" and "-1" are true by their number, " TRUE " by the second test; "yes" or an empty value
    // is false, not the fallback.
    return it->second.getIntValue() != 0 || it->second.trim().equalsIgnoreCase("true");
}

bool Settings::containsKey(const juce::String& key) const
{
    return values->find(key) != values->end();
}

// Gives the map that may be edited, and points `values` at it so that later lookups see the edits.
Settings::Values& Settings::own()
{
    // Copied on the first change only: reads share the process-wide parse.
    if (owned == nullptr) {
        owned = std::make_shared<Values>(*values);
        values = owned;
    }
    return *owned;
}

void Settings::setValue(const juce::String& key, const juce::var& value)
{
    // parseValues skips a VALUE with an empty name, so such a key could not be read back.
    if (key.isEmpty())
        return;
    const auto text = value.toString();
    // Recorded even when it matches this copy: the file may hold another
    // process's value by now.
    changes[key] = text;
    const auto it = values->find(key);
    if (it == values->end() || it->second != text)
        own()[key] = text;
}

void Settings::removeValue(const juce::String& key)
{
    // Replaces an earlier set of the key: set to "1", then removed, saves only the removal.
    changes[key] = std::nullopt;
    if (values->find(key) != values->end())
        own().erase(key);
}

bool Settings::saveIfNeeded()
{
    if (changes.empty())
        return true;
    const Saved saved = save(file, changes);
    // Cleared whatever the result, so a second call with no new change returns true even after a
    // failed one.
    changes.clear();
    if (saved.values != nullptr) {
        // Written: the file's values from now on, shared with the cache.
        values = saved.values;
        // Were the old copy left, own() would go on handing it out and edits would no longer show
        // in `values`.
        owned.reset();
        readable = true;
    }
    // Otherwise what this object holds stays as changed; every open reads
    // it too.
    return saved.result != SaveResult::notWritten;
}

std::unique_ptr<Settings> open(const juce::File& path)
{
    const Read now = readNow(path);
    return std::unique_ptr<Settings>(
        new Settings(path, now.readable, withKept(path.getFullPathName().toStdString(), now.values)));
}

void withFile(const juce::File& overrideFile, const std::function<void(Settings&)>& use)
{
    // Held through the open, `use` and its save. The mutex is not recursive, so `use` must not
    // call withFile or read or write a ModuleKey.
    std::lock_guard lock(fileMutex());
    auto file = open(overrideFile == juce::File() ? sharedFile() : overrideFile);
    use(*file);
}

bool ModuleKey::readBool(bool fallback)
{
    std::lock_guard lock(mu);
    bool value = fallback;
    withFile(testFile, [&](Settings& f) { value = f.getBoolValue(key, fallback); });
    return value;
}

juce::String ModuleKey::readText(const juce::String& fallback)
{
    std::lock_guard lock(mu);
    juce::String value = fallback;
    withFile(testFile, [&](Settings& f) { value = f.getValue(key, fallback); });
    return value;
}

void ModuleKey::write(const juce::var& value)
{
    std::lock_guard lock(mu);
    withFile(testFile, [&](Settings& f) {
        f.setValue(key, value);
        f.saveIfNeeded();
    });
}

void ModuleKey::setTestFile(const juce::File& file)
{
    // Waits for a read or write under way, so the path cannot change in the middle of one.
    std::lock_guard lock(mu);
    testFile = file;
}

} // namespace sonvale::settingsfile
