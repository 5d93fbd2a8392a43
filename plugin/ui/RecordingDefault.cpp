/*
 * Reads and saves one preference through settingsfile, holding g_mu for the whole call so that
 * setTestFile cannot swap the file while a load or save is using it.
 */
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
    return settingsfile::readBool(g_testFile, kKey, true);
}

void save(bool allow)
{
    std::lock_guard lock(g_mu);
    settingsfile::writeValue(g_testFile, kKey, allow);
}

void setTestFile(const juce::File& file)
{
    std::lock_guard lock(g_mu);
    g_testFile = file;
}

} // namespace sonvale::recdefault
