/*
 * The constructor builds the connect link, and whether that link is empty decides everything after
 * it: the body text, whether a QR code is added, and the popup's height. resized() does not look
 * at the link again; it takes the visibility of qr as the record of that choice. The link is fixed
 * for the life of the component.
 */
#include "plugin/editor/WifiConnectPopup.h"

#include "plugin/stream/LocalConnect.h"
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/SheetOverlay.h"
#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/Palette.h"
#include "plugin/uikit/QRCodeGenerator.h"

WifiConnectPopupContent::WifiConnectPopupContent(const juce::String& address, int port)
{
    link = juce::String::fromUTF8(
        sonvale::localconnect::buildConnectUrl(address.toStdString(), port, sonvale::localconnect::alternateAddresses()).c_str());
    title.setText(juce::translate("Join on this Wi-Fi"), juce::dontSendNotification);
    title.setFont(sonvale::ui::font(sonvale::ui::TextRole::Title));
    title.setColour(juce::Label::textColourId, Pal::Cream);
    title.setJustificationType(juce::Justification::centred);
    body.setText(link.isNotEmpty()
                     ? juce::translate("Scan with a phone or tablet camera. It must be on the same Wi-Fi as this computer.")
                     : juce::translate("No Wi-Fi address found. Connect this computer to Wi-Fi or Ethernet, then try again."),
                 juce::dontSendNotification);
    body.setFont(sonvale::ui::font(sonvale::ui::TextRole::Body));
    body.setColour(juce::Label::textColourId, Pal::Ash);
    body.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(title);
    addAndMakeVisible(body);
    // qr stays invisible unless it is added here, since a JUCE component starts hidden, and
    // resized() relies on that.
    if (link.isNotEmpty()) {
        qr.setImage(QRCodeGenerator::generate(link, 260));
        qr.setImagePlacement(juce::RectanglePlacement::centred);
        addAndMakeVisible(qr);
    }
    closeButton.setButtonText(juce::translate("Close"));
    closeButton.setColour(juce::TextButton::buttonColourId, Pal::Alive);
    closeButton.setColour(juce::TextButton::textColourOffId, Pal::AliveText);
    sonvale::ui::sheetdetail::noFocus(closeButton);
    closeButton.onClick = [this] { sonvale::ui::closeEnclosingPopup(*this); };
    addAndMakeVisible(closeButton);
    // This comes last because setSize calls resized() at once, which needs the visibility of qr
    // settled. The 348 is the button's bottom edge, 300 + 32, plus the 16 margin.
    setSize(300, link.isNotEmpty() ? 348 : 170);
}

WifiConnectPopupContent::~WifiConnectPopupContent() = default;

void WifiConnectPopupContent::resized()
{
    const int w = getWidth();
    title.setBounds(16, 16, w - 32, 24);
    body.setBounds(16, 46, w - 32, 40);
    if (qr.isVisible()) {
        // Centres the 180 square: at width 300 it starts at x = 60.
        qr.setBounds((w - 180) / 2, 96, 180, 180);
        closeButton.setBounds(16, 300, w - 32, 32);
    } else {
        closeButton.setBounds(16, 96, w - 32, 32);
    }
}
