#include "plugin/online/AnalyticsFormat.h"

#include <mutex>

namespace sonvale::analytics {
namespace {

std::mutex& formatMutex()
{
    static std::mutex m;
    return m;
}

juce::String& formatName() // guarded by formatMutex()
{
    static juce::String name("Unknown");
    return name;
}

} // namespace

void setPluginFormat(const juce::String& format)
{
    std::lock_guard lock(formatMutex());
    formatName() = format;
}

juce::String pluginFormat()
{
    std::lock_guard lock(formatMutex());
    return formatName();
}

} // namespace sonvale::analytics
