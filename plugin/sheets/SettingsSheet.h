#pragma once
// The settings popup's content: a "Streaming" column (recording and stop
// confirmation switches, the offline-bounce choice), a "Window" column (UI
// scale, UI language) and a footer with the version and two links. A pure
// view of a plain Model: it keeps its copy up to date as controls change and
// reports each change through a callback (an empty one is skipped); it reads
// and writes no preference itself (SettingsPreferences.h wires it to them).
// Thread: message.
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/SepLabel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace sonvale::ui {

class SettingsSheet : public juce::Component {
public:
    struct Model {
        bool allowRecording = true;
        bool askBeforeStopping = true;
        bool bouncePreview = false;
        bool streamActive = false;
        int uiScaleIndex = 0; // 100, 125, 150 percent
        bool showUiScale = true;
        juce::String version;
        juce::StringArray languageCodes;  // "auto", "en", then tags
        juce::StringArray languageLabels; // empty: no language row
        int languageIndex = 0;
        juce::String languageTitle;
        juce::String languageNote; // hidden when empty
    };

    explicit SettingsSheet(const Model& model);
    ~SettingsSheet() override;

    std::function<void(bool)> onAllowRecord;
    std::function<void(bool)> onAskBeforeStopping;
    std::function<void(bool)> onBouncePreview;
    std::function<void(int)> onUiScale;
    std::function<void(const juce::String&)> onLanguage;
    std::function<void()> onGetApp;
    std::function<void(const juce::String&)> onOpenUrl;

    [[nodiscard]] const Model& model() const { return m; }
    [[nodiscard]] int extraHeight() const { return extra; }

    void paint(juce::Graphics& g) override;
    void resized() override;

    // Children, for the owner's tests and the gallery.
    juce::Label title, streamingHead, bounceHead, windowHead;
    // Painted by the break finder they are measured with (labelHeight).
    SpaceWrapLabel recTitle, recDesc, recNote, stopTitle, stopDesc, bounceDesc, scaleTitle, languageNote;
    sep::Label languageTitle, footer;
    Switch recSwitch, stopSwitch;
    Segmented bounce, scale;
    DropField language;
    TextLink siteLink, appLink;

private:
    void styleHead(juce::Label& label, const juce::String& text);
    [[nodiscard]] static int labelHeight(const juce::Label& label, int width);
    int layoutRow(int y, std::initializer_list<juce::Label*> labels, Switch& sw);
    [[nodiscard]] bool hasWindowColumn() const;
    [[nodiscard]] juce::String bounceText(bool preview) const;

    Model m;
    int extra = 0;
    int reservedDescHeight = 0;
};

} // namespace sonvale::ui
