/*
 * Serves two yes/no preferences from one table that pairs each stored key with its fallback; the
 * two namespaces only choose the row.
 */
#include "plugin/prefs/BoolPreferences.h"

#include "plugin/prefs/SettingsFile.h"

namespace sonvale {
namespace {

struct BoolPreference {
    settingsfile::ModuleKey key;
    bool fallback;
};

// The values index `prefs`, so both must keep the same order: stopConfirm is 1 and picks the
// second row.
enum Pref { recordingDefault, stopConfirm };

BoolPreference prefs[] = {
    { settingsfile::ModuleKey("sonvale.recording.allowDefault"), true },
    { settingsfile::ModuleKey("sonvale.stopConfirm.ask"), true },
};

bool read(Pref which)
{
    return prefs[which].key.readBool(prefs[which].fallback);
}

} // namespace

namespace recdefault {
bool load() { return read(recordingDefault); }
void save(bool allow) { prefs[recordingDefault].key.write(allow); }
void setTestFile(const juce::File& file) { prefs[recordingDefault].key.setTestFile(file); }
} // namespace recdefault

namespace stopconfirm {
bool shouldAsk() { return read(stopConfirm); }
void setShouldAsk(bool ask) { prefs[stopConfirm].key.write(ask); }
void setTestFile(const juce::File& file) { prefs[stopConfirm].key.setTestFile(file); }
} // namespace stopconfirm

} // namespace sonvale
