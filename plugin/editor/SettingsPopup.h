#pragma once
// The gear button's popup: the settings sheet filled from this instance and
// the preferences, each change applied to the instance (recording, offline
// bounce) and saved to its preference.
// Owner: the view's sheet. Thread: message.
#include "plugin/sheets/SettingsSheet.h"

#include <functional>
#include <memory>

class SonvaleProcessor;

class SettingsPopupContent : public juce::Component {
public:
    SettingsPopupContent(SonvaleProcessor& processor, std::function<void()> onGetApp,
                         std::function<void(int)> onUiScaleChanged, int uiScalePercent,
                         std::function<void()> onLanguageChanged);
    ~SettingsPopupContent() override;

    [[nodiscard]] static sonvale::ui::SettingsSheet::Model makeModel(SonvaleProcessor& processor, bool showUiScale,
                                                                     int uiScalePercent, bool showLanguage);
    [[nodiscard]] sonvale::ui::SettingsSheet& getSheet() { return *sheet; }

    void resized() override;

private:
    SonvaleProcessor& processor;
    std::function<void()> onGetApp;
    std::function<void(int)> onUiScaleChanged;
    std::function<void()> onLanguageChanged;
    std::unique_ptr<sonvale::ui::SettingsSheet> sheet;
};
