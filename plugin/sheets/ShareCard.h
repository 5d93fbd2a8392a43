#pragma once
// The main view's card that tells the user how listeners join: before a Wi-Fi
// stream, while a Wi-Fi stream is live (the stream name, "Show QR code"), or
// before a Remote stream. Holds no stream state: the view sets the
// kind, name and compact mode, asks preferredHeight, and gets the two button
// clicks through onShowQr / onGetApp (an empty one is skipped).
// Thread: message.
#include "plugin/uikit/TextWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace sonvale::ui {

class ShareCard : public juce::Component {
public:
    enum class Kind { WifiIdle, WifiLive, RemoteIdle };

    ShareCard();
    ~ShareCard() override;

    std::function<void()> onShowQr;
    std::function<void()> onGetApp;

    void setKind(Kind kind);
    void setCompact(bool compact);
    void setStreamName(const juce::String& name);
    // A live Wi-Fi stream that is not advertised: the text names the QR code.
    void setDiscoveryOff(bool off);
    [[nodiscard]] int preferredHeight(int width) const;

    [[nodiscard]] Kind getKind() const { return kind; }
    [[nodiscard]] juce::Rectangle<float> glyphBounds() const;
    [[nodiscard]] int textX() const;
    [[nodiscard]] int textWidth(int width) const;
    [[nodiscard]] int layoutCount() const { return layouts; }

    // Children, for the owner's tests.
    SpaceWrapLabel title, body;
    juce::TextButton qrButton, appButton;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    struct LiveMetrics {
        int bodyHeight = 0;
        int titleY = 0;
    };
    void applyKind();
    [[nodiscard]] int idleTextHeight(int width) const;
    [[nodiscard]] LiveMetrics liveMetrics(int bodyHeight) const;
    [[nodiscard]] int buttonTextWidth(const juce::TextButton& b) const;

    Kind kind = Kind::WifiIdle;
    bool compact = false;
    bool discoveryOff = false;
    juce::String streamName;
    int layouts = 0;
};

} // namespace sonvale::ui
