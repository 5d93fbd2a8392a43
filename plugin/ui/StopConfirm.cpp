/*
 * Reads and saves one yes/no answer through settingsfile, true when none is stored; g_mu is held
 * throughout each call, so a file change waits for running calls.
 */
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
    return settingsfile::readBool(g_testFile, kKey, true);
}

void setShouldAsk(bool ask)
{
    std::lock_guard lock(g_mu);
    settingsfile::writeValue(g_testFile, kKey, ask);
}

void setTestFile(const juce::File& file)
{
    std::lock_guard lock(g_mu);
    g_testFile = file;
}

} // namespace sonvale::stopconfirm
