#include "StopConfirm.h"

#include "SettingsFile.h"

#include <mutex>

namespace sonvale::stopconfirm {
namespace {

constexpr const char* kKey = "sonvale.stopConfirm.ask";
std::mutex g_mu;
juce::File g_testFile; // guarded by g_mu

} // namespace

bool shouldAsk()
{
    std::lock_guard lock(g_mu);
    bool ask = true;
    settingsfile::withFile(g_testFile, [&](juce::PropertiesFile& f) { ask = f.getBoolValue(kKey, true); });
    return ask;
}

void setShouldAsk(bool ask)
{
    std::lock_guard lock(g_mu);
    settingsfile::withFile(g_testFile, [&](juce::PropertiesFile& f) {
        f.setValue(kKey, ask);
        f.saveIfNeeded();
    });
}

void setTestFile(const juce::File& file)
{
    std::lock_guard lock(g_mu);
    g_testFile = file;
}

} // namespace sonvale::stopconfirm
