#pragma once
// The share card's "Show QR code" popup: a QR code of the LAN connect link
// for phones on the same Wi-Fi, or why there is none.
// Thread: message.
#include <juce_gui_basics/juce_gui_basics.h>

class WifiConnectPopupContent : public juce::Component {
public:
    WifiConnectPopupContent(const juce::String& address, int port);
    ~WifiConnectPopupContent() override;

    [[nodiscard]] const juce::String& getLink() const { return link; }

    juce::Label title, body;
    juce::ImageComponent qr;
    juce::TextButton closeButton;

    void resized() override;

private:
    juce::String link;
};
