#include "RecordingDefault.h"

#include "SettingsFile.h"

#include <mutex>

namespace sonvale::recdefault {
namespace {

constexpr const char* kKey = "sonvale.recording.allowDefault";
std::mutex g_mu;
juce::File g_testFile; // guarded by g_mu

} // namespace

bool load()
{
    std::lock_guard lock(g_mu);
    bool allow = true;
    settingsfile::withFile(g_testFile, [&](juce::PropertiesFile& f) { allow = f.getBoolValue(kKey, true); });
    return allow;
}

void save(bool allow)
{
    std::lock_guard lock(g_mu);
    settingsfile::withFile(g_testFile, [&](juce::PropertiesFile& f) {
        f.setValue(kKey, allow);
        f.saveIfNeeded();
    });
}

void setTestFile(const juce::File& file)
{
    std::lock_guard lock(g_mu);
    g_testFile = file;
}

} // namespace sonvale::recdefault
