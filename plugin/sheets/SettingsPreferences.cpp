/*
 * Carries settings between the saved preferences and the sheet, in two stages. The fill functions
 * write a model that has to be complete before the sheet is built, because SettingsSheet copies it
 * in its constructor. saveChanges then wraps the callbacks of the built sheet, so an owner's own
 * callbacks must be assigned first: one assigned later replaces the wrapper and its save.
 */
#include "plugin/sheets/SettingsPreferences.h"

#include "plugin/prefs/BoolPreferences.h"
#include "plugin/prefs/UiLanguage.h"
#include "plugin/prefs/UiScale.h"

#include <algorithm>

namespace sonvale::ui::settingsprefs {

void fillFromPreferences(SettingsSheet::Model& model)
{
    model.allowRecording = recdefault::load();
    model.askBeforeStopping = stopconfirm::shouldAsk();
    const int percent = uiscale::load();
    model.uiScaleIndex = static_cast<int>(std::find(uiscale::kSteps.begin(), uiscale::kSteps.end(), percent)
                                          - uiscale::kSteps.begin());
    fillLanguage(model);
}

void fillLanguage(SettingsSheet::Model& model)
{
    const auto saved = uilanguage::loadChoice();
    // Resolves "auto" rather than the saved choice, so the Automatic entry names the language it
    // would give even while another one is selected.
    const auto resolved = uilanguage::resolve("auto", uilanguage::current());
    model.languageCodes = { "auto", "en" };
    model.languageLabels = { juce::translate("Automatic") + " (" + uilanguage::nativeName(resolved.tag) + ")",
                             "English" };
    // Codes and labels grow in step, because the sheet turns a selected label back into a code by
    // its index.
    for (const auto& tag : uilanguage::shippedTags()) {
        model.languageCodes.add(tag);
        model.languageLabels.add(uilanguage::nativeName(tag));
    }
    // indexOf gives -1 for a code not in the list, which becomes 0, the "auto" entry.
    model.languageIndex = std::max(0, model.languageCodes.indexOf(saved));
    const auto t = juce::translate("Language");
    model.languageTitle = t == "Language" ? t : t + " | Language";
    model.languageNote = saved == "auto" && resolved.systemLanguageMissing
                             ? juce::translate("Sonvale doesn't have this computer's language yet, so it shows English.")
                             : juce::String();
}

void saveChanges(SettingsSheet& sheet)
{
    // The capture copies the earlier callback before the assignment replaces it.
    sheet.onAllowRecord = [next = sheet.onAllowRecord](bool allow) {
        recdefault::save(allow);
        if (next)
            next(allow);
    };
    sheet.onAskBeforeStopping = [next = sheet.onAskBeforeStopping](bool ask) {
        stopconfirm::setShouldAsk(ask);
        if (next)
            next(ask);
    };
    sheet.onUiScale = [next = sheet.onUiScale](int index) {
        // The clamp keeps the array access in range; the chained callback still gets the index as
        // it came.
        const int percent = uiscale::kSteps[static_cast<std::size_t>(std::clamp(index, 0, 2))];
        uiscale::save(percent);
        if (next)
            next(index);
    };
    sheet.onLanguage = [next = sheet.onLanguage](const juce::String& code) {
        uilanguage::saveChoice(code);
        if (next)
            next(code);
    };
}

} // namespace sonvale::ui::settingsprefs
