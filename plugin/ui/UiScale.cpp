#include "plugin/ui/UiScale.h"

#include "plugin/ui/SettingsFile.h"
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
    // Parsed here, saturating: JUCE's own integer reading overflows on long digit runs.
    const auto text = settingsfile::readText(g_testFile, kKey, "100");
    return sanitize(parseLeadingInt(text.toStdString()));
}

void save(int percent)
{
    std::lock_guard lock(g_mu);
    settingsfile::writeValue(g_testFile, kKey, sanitize(percent));
}

void setTestFile(const juce::File& file)
{
    std::lock_guard lock(g_mu);
    g_testFile = file;
}

} // namespace sonvale::uiscale
