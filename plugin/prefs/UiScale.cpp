#include "plugin/prefs/UiScale.h"

#include "plugin/prefs/SettingsFile.h"
#include "platform/ParseInt.h"

#include <cstdint>
#include <cstdlib>

namespace sonvale::uiscale {
namespace {

settingsfile::ModuleKey g_pref("sonvale.ui.scale");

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
    // Parsed here, saturating: JUCE's own integer reading overflows on long digit runs.
    const auto text = g_pref.readText("100");
    return sanitize(parseLeadingInt(text.toStdString()));
}

void save(int percent)
{
    g_pref.write(sanitize(percent));
}

void setTestFile(const juce::File& file)
{
    g_pref.setTestFile(file);
}

} // namespace sonvale::uiscale
