/*
 * Fills a settings sheet from the processor and the saved preferences, then routes the sheet's
 * changes back to them. The constructor builds the model, creates the sheet from it and installs a
 * handler for each control. Only after that does saveChanges hook in the saving, so it must stay
 * behind the handler assignments. The model is a snapshot: later changes made elsewhere do not
 * reach an open sheet through this code.
 */
#include "plugin/editor/SettingsPopup.h"

#include "plugin/PluginProcessor.h"
#include "plugin/product/ProductSettings.h"
#include "plugin/stream/StreamController.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/sheets/SettingsPreferences.h"
#include "plugin/uikit/SheetOverlay.h"
#include "plugin/prefs/UiLanguage.h"
#include "plugin/prefs/UiScale.h"
#include "platform/UrlOpener.h"

SettingsPopupContent::SettingsPopupContent(SonvaleProcessor& p, std::function<void()> getApp,
                                           std::function<void(int)> scaleChanged, int uiScalePercent,
                                           std::function<void()> languageChanged)
    : processor(p), onGetApp(std::move(getApp)), onUiScaleChanged(std::move(scaleChanged)),
      onLanguageChanged(std::move(languageChanged))
{
    // The constructor parameters were moved from, so the members are tested. An empty callback
    // hides its row.
    sheet = std::make_unique<sonvale::ui::SettingsSheet>(
        makeModel(processor, static_cast<bool>(onUiScaleChanged), uiScalePercent, static_cast<bool>(onLanguageChanged)));
    auto& s = *sheet;
    s.onAllowRecord = [this](bool allow) {
        processor.recordingDisabled.store(!allow);
        // The processor's flag is stored in either case; a controller, when there is one, is told
        // as well.
        if (auto* controller = processor.getController())
            controller->setListenersMayRecord(allow);
        processor.updateHostDisplay();
    };
    s.onBouncePreview = [this](bool on) {
        processor.setBouncePreview(on);
        processor.updateHostDisplay();
    };
    s.onUiScale = [this](int index) {
        // The clamp keeps the table lookup in range: index 5 reads entry 2, index -1 entry 0.
        if (onUiScaleChanged)
            onUiScaleChanged(sonvale::uiscale::kSteps[static_cast<std::size_t>(std::clamp(index, 0, 2))]);
    };
    s.onLanguage = [this](const juce::String&) {
        // The argument is ignored because the saved preference, already written by now, is what
        // gets applied. This comes before the callback so that the rebuilt views find the new
        // language in place.
        sonvale::uilanguage::applySavedChoice();
        // The rebuild this starts is posted: this popup still exists on return.
        if (onLanguageChanged)
            onLanguageChanged();
    };
    s.onGetApp = [this] {
        // Closing the popup can destroy this object and the handler with it, so the callback is
        // copied to the stack first and no member is touched afterwards.
        auto action = onGetApp;
        sonvale::ui::closeEnclosingPopup(*this);
        if (action)
            action();
    };
    s.onOpenUrl = [](const juce::String& url) {
        sonvale::platform::openUrl(url.toStdString(), sonvale::product::linkPolicy());
    };
    // Saves each preference before the effects above run.
    sonvale::ui::settingsprefs::saveChanges(s);
    addAndMakeVisible(s);
    // The popup takes the sheet's own size. This calls resized(), which needs the sheet to exist.
    setSize(s.getWidth(), s.getHeight());
}

SettingsPopupContent::~SettingsPopupContent() = default;

sonvale::ui::SettingsSheet::Model SettingsPopupContent::makeModel(SonvaleProcessor& p, bool showUiScale,
                                                                  int uiScalePercent, bool showLanguage)
{
    sonvale::ui::SettingsSheet::Model m;
    m.allowRecording = !p.recordingDisabled.load();
    m.askBeforeStopping = sonvale::stopconfirm::shouldAsk();
    m.bouncePreview = p.streamFeed.bouncePreview.load();
    auto* controller = p.getController();
    // A stream that is still starting counts as active; no controller means inactive.
    m.streamActive = controller != nullptr && (controller->isRunning() || controller->isStarting());
    m.showUiScale = showUiScale;
    const int percent = sonvale::uiscale::sanitize(uiScalePercent);
    // 150 gives index 2, 125 gives 1, and any other sanitized value falls to 0.
    m.uiScaleIndex = percent == 150 ? 2 : percent == 125 ? 1 : 0;
    if (showLanguage)
        sonvale::ui::settingsprefs::fillLanguage(m);
    m.version = JucePlugin_VersionString;
    return m;
}

void SettingsPopupContent::resized()
{
    sheet->setBounds(getLocalBounds());
}
