/*
 * Serves two yes/no preferences from one table through shared read, write and redirect helpers,
 * which the two public namespaces wrap. Each call locks its own row, then hands that row's file
 * and key to settingsfile, so no value is cached here.
 */
#include "plugin/ui/BoolPreferences.h"

#include "plugin/ui/SettingsFile.h"

#include <mutex>

namespace sonvale {
namespace {

// One yes/no key with its module's lock and test file.
struct BoolPreference {
    const char* key;
    bool fallback;
    std::mutex mu;
    juce::File testFile; // guarded by mu
};

// The values index prefs, so their order must match its rows: recordingDefault is row 0 and
// stopConfirm row 1.
enum Pref { recordingDefault, stopConfirm };

BoolPreference prefs[] = {
    { "sonvale.recording.allowDefault", true, {}, {} },
    { "sonvale.stopConfirm.ask", true, {}, {} },
};

bool read(Pref which)
{
    auto& p = prefs[which];
    std::lock_guard lock(p.mu);
    return settingsfile::readBool(p.testFile, p.key, p.fallback);
}

void write(Pref which, bool value)
{
    auto& p = prefs[which];
    std::lock_guard lock(p.mu);
    settingsfile::writeValue(p.testFile, p.key, value);
}

void redirect(Pref which, const juce::File& file)
{
    auto& p = prefs[which];
    // Waits for a running read or write of this row, which therefore finishes on the file it began
    // with.
    std::lock_guard lock(p.mu);
    p.testFile = file;
}

} // namespace

namespace recdefault {
bool load() { return read(recordingDefault); }
void save(bool allow) { write(recordingDefault, allow); }
void setTestFile(const juce::File& file) { redirect(recordingDefault, file); }
} // namespace recdefault

namespace stopconfirm {
bool shouldAsk() { return read(stopConfirm); }
void setShouldAsk(bool ask) { write(stopConfirm, ask); }
void setTestFile(const juce::File& file) { redirect(stopConfirm, file); }
} // namespace stopconfirm

} // namespace sonvale
