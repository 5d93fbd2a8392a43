#include "UiScale.h"

#include "SettingsFile.h"
#include "platform/ParseInt.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace sonvale::uiscale {
namespace {

constexpr const char* kKey = "sonvale.ui.scale";
std::mutex g_mu;
juce::File g_testFile; // guarded by g_mu

} // namespace

int sanitize(int percent)
{
    // Distances in 64 bits: |125 - p| overflows int for p near INT_MIN.
    const int64_t p = percent;
    const int64_t c = std::llabs(125 - p) < std::llabs(100 - p) ? 125 : 100;
    return std::llabs(150 - p) < std::llabs(c - p) ? 150 : static_cast<int>(c);
}

int load()
{
    std::lock_guard lock(g_mu);
    int value = 100;
    settingsfile::withFile(g_testFile, [&](juce::PropertiesFile& f) {
        if (f.containsKey(kKey))
            value = parseLeadingInt(f.getValue(kKey).toStdString());
    });
    return sanitize(value);
}

void save(int percent)
{
    std::lock_guard lock(g_mu);
    const int value = sanitize(percent);
    settingsfile::withFile(g_testFile, [&](juce::PropertiesFile& f) {
        f.setValue(kKey, value);
        f.saveIfNeeded();
    });
}

void setTestFile(const juce::File& file)
{
    std::lock_guard lock(g_mu);
    g_testFile = file;
}

} // namespace sonvale::uiscale
