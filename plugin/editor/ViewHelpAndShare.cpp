// The main view's help menu, share link buttons and the opening of the Wi-Fi
// join popup.
#include "plugin/PluginProcessor.h"
#include "plugin/product/ProductSettings.h"
#include "plugin/stream/LocalConnect.h"
#include "plugin/stream/StreamController.h"
#include "plugin/sheets/AppInstallSheet.h"
#include "plugin/editor/Share.h"
#include "plugin/editor/SonvaleView.h"
#include "plugin/editor/WifiConnectPopup.h"
#include "platform/UrlOpener.h"

// Offers the help menu and turns the current pairing code into a copied or shared link. The menu
// runs asynchronously and hands its item id to helpMenuResult, which opens a sheet, the connection
// check or the support page. Both share actions take their code from activeShareCode, and
// shareLink falls back to copying when the share call reports failure.
void SonvaleView::showHelpMenu()
{
    closeSheet();
    juce::PopupMenu menu;
    menu.addItem(1, juce::translate("Check connection"));
    menu.addSeparator();
    menu.addItem(2, juce::translate("Get the Sonvale app"));
    menu.addItem(4, juce::translate("Contact support"));
    menu.addSeparator();
    // Disabled, so it only displays the version; helpMenuResult has no branch for 5.
    menu.addItem(5, "Sonvale v" + juce::String(JucePlugin_VersionString), false);
    // The view can be destroyed while the menu is open, so the callback checks this pointer first.
    juce::Component::SafePointer<SonvaleView> self(this);
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&helpButton).withParentComponent(this).withMinimumWidth(220),
                       [self](int result) {
                           if (self != nullptr)
                               self->helpMenuResult(result);
                       });
}

// A dismissed menu reports 0, which matches no branch and does nothing.
void SonvaleView::helpMenuResult(int result)
{
    if (result == 1) {
        openCheckConnection();
    } else if (result == 2) {
        showAppInstallSheet();
    } else if (result == 4) {
        sonvale::platform::openUrl(sonvale::product::kSupportPage, sonvale::product::linkPolicy());
    }
}

void SonvaleView::showAppInstallSheet()
{
    auto sheetContent = std::make_unique<sonvale::ui::AppInstallSheet>();
    auto* install = sheetContent.get();
    // The callback lives inside the sheet it points to, so the raw pointer stays valid as long as
    // the callback does.
    install->onClose = [install] { sonvale::ui::closeEnclosingPopup(*install); };
    install->onOpenUrl = [](const juce::String& url) {
        sonvale::platform::openUrl(url.toStdString(), sonvale::product::linkPolicy());
    };
    showPopupSheet(std::move(sheetContent), true);
}

// Empty when there is no controller; shareLink treats that as nothing to share.
juce::String SonvaleView::activeShareCode() const
{
    auto* controller = processor.getController();
    return controller != nullptr ? juce::String::fromUTF8(controller->activePairingCode().c_str()) : juce::String();
}

void SonvaleView::copyShareLink()
{
    // The label changes to "Copied" only after copyLink reports success.
    if (!sonvale::share::copyLink(activeShareCode()))
        return;
    copyLinkButton.setButtonText(juce::translate("Copied"));
    copiedFlash.callAfter(1500, [this] {
        if (copyLinkButton.isShowing())
            copyLinkButton.setButtonText(juce::translate("Copy link"));
    });
}

void SonvaleView::shareLink()
{
    const auto code = activeShareCode();
    if (code.isEmpty())
        return;
    if (!sonvale::share::show(code, shareButton))
        copyShareLink();
}

void SonvaleView::showWifiJoinPopup()
{
    auto address = juce::String::fromUTF8(sonvale::localconnect::wifiAddress().c_str());
    // With no Wi-Fi address the popup gets the loopback address, and without a controller port 0.
    if (address.isEmpty())
        address = "127.0.0.1";
    auto* controller = processor.getController();
    // On Linux the companion service path stays off: the LAN server's port.
    const int port = controller != nullptr ? static_cast<int>(controller->lanServerPort()) : 0;
    showPopupSheet(std::make_unique<WifiConnectPopupContent>(address, port), false);
}
