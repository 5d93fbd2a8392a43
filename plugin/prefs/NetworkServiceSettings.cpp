/*
 * Passes single preference texts between callers and the settings file, opening it through
 * withFile on each call and carrying the result out of the callback by reference.
 */
#include "plugin/prefs/NetworkServiceSettings.h"

#include "plugin/net/NetworkServiceFlag.h"
#include "plugin/prefs/SettingsFile.h"

namespace sonvale::netsvcflag {

namespace {

// The module's lock is released before the file's is taken: never nested.
juce::File settingsFile()
{
    const std::string path = testSettingsFile();
    // With no test file set, the empty juce::File stands for the shared settings file.
    return path.empty() ? juce::File() : juce::File(juce::String(path));
}

std::string readKey(const char* key)
{
    std::string value;
    // An absent key gives the empty default, so callers cannot tell it from a stored empty text.
    settingsfile::withFile(settingsFile(),
                           [&](sonvale::settingsfile::Settings& f) { value = f.getValue(key, {}).toStdString(); });
    return value;
}

} // namespace

std::string settingsValue() { return readKey("network.service"); }

std::string remoteSettingsValue() { return readKey("network.service_remote"); }

bool writeSettingsOff()
{
    // Turns true only through saveIfNeeded's own result.
    bool saved = false;
    settingsfile::withFile(settingsFile(), [&](sonvale::settingsfile::Settings& f) {
        f.setValue("network.service", "off");
        saved = f.saveIfNeeded();
    });
    return saved;
}

} // namespace sonvale::netsvcflag
