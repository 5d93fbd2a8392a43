#pragma once
// The settings sheet and the shared preferences: the model's preference
// values read from the settings file, and the sheet's callbacks extended so
// each change is saved by its preference module (recdefault, stopconfirm,
// uiscale, uilanguage: each opens the file afresh under the one
// process-wide settings-file lock). The per-instance values (recording flag,
// offline bounce, stream state) stay the settings popup's.
// Thread: message.
#include "plugin/sheets/SettingsSheet.h"

namespace sonvale::ui::settingsprefs {

// allowRecording (the default for new instances), askBeforeStopping,
// uiScaleIndex and the language part.
void fillFromPreferences(SettingsSheet::Model& model);
// Codes "auto", "en", then the shipped tags with their native names; the
// saved choice selected ("Automatic" when it is not there); the title
// "Language", or its translation + " | Language"; the note when the system
// language has no translation.
void fillLanguage(SettingsSheet::Model& model);
// Chains a save before each existing callback: record default, stop
// confirmation, UI scale (100/125/150) and language choice.
void saveChanges(SettingsSheet& sheet);

} // namespace sonvale::ui::settingsprefs
