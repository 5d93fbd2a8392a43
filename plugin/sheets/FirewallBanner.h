#pragma once
// The firewall banner of a live Wi-Fi stream that phones could not reach
// (the stream engine's LAN-unreachable flag), and its fix sheet: the texts
// (pure), the help page of a firewall product, the row and the sheet. The
// main view runs the banner's states.
// Thread: message.
#include "plugin/uikit/Controls.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace sonvale::fwbanner {

struct Input {
    int viaDaw = 1;       // nonzero: the DAW is what the firewall must let through
    juce::String product; // firewall product name; may be empty
    juce::String dawName; // may be empty
    bool gaveUp = false;  // a re-check ran 30 s without a listener
    bool onLinux = false; // a Linux firewall: it lets in ports, not programs
    int port = 0;         // the stream's port (Linux); 0: not known
    bool ufwIsTheFix = false; // Linux: ufw drops the port, or may, and nothing else is known to
};

struct Text {
    juce::String headline, step1, step2, showMeHow, copyPath, checkAgain, connectViaDaw, note;
    bool operator==(const Text&) const = default;
};

[[nodiscard]] Text buildText(const Input& input);
// The site root + "help/windows-firewall/" + the id when it has 1 to 24
// characters of a-z, 0-9 and "_"; else + "other".
[[nodiscard]] std::string helpUrl(const std::string& productId);

} // namespace sonvale::fwbanner

namespace sonvale::ui {

class FirewallAlertRow : public juce::Component {
public:
    FirewallAlertRow();
    ~FirewallAlertRow() override;

    std::function<void()> onFix;
    std::function<void()> onDismissed;

    // False when unchanged; else whether the row's height changed.
    bool setHeadline(const juce::String& headline, int rowWidth);
    [[nodiscard]] const juce::String& getHeadline() const { return headline; }
    [[nodiscard]] static juce::TextLayout headlineLayout(const juce::String& text, int width);
    [[nodiscard]] static int fixWidth();
    [[nodiscard]] static int rowHeight(const juce::String& headline, int rowWidth);

    juce::TextButton fixButton, dismissButton;

    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    juce::String headline;
};

class FirewallFixSheet : public juce::Component {
public:
    FirewallFixSheet();
    ~FirewallFixSheet() override;

    std::function<void()> onShowMeHow, onCopyProgramPath, onCheckAgain, onConnectThroughDaw;

    void setText(const fwbanner::Text& text, bool checking);
    [[nodiscard]] static juce::TextLayout headlineLayout(const fwbanner::Text& text, int width);
    [[nodiscard]] static juce::TextLayout bodyLayout(const fwbanner::Text& text, int width);
    [[nodiscard]] static int buttonRows(const fwbanner::Text& text, int width);
    [[nodiscard]] const fwbanner::Text& getText() const { return text; }

    juce::TextButton showMeHowButton, copyPathButton, checkAgainButton, connectButton;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    fwbanner::Text text;
    bool checking = false;
};

} // namespace sonvale::ui
