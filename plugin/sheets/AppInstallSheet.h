#pragma once
// Offers the phone app: a title, a short paragraph, two store tiles that
// open the app's store pages, a QR code of the maker's download page and a
// Close button; a fixed 560 x 320 sheet. Links leave through onOpenUrl (by
// default the one URL opener, platform/UrlOpener.h, under the product's
// link policy); Close through onClose.
// Thread: message.
#include "plugin/uikit/TextWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace sonvale::ui {

class AppInstallSheet : public juce::Component {
public:
    class StoreTile : public juce::Component {
    public:
        StoreTile(juce::Path logo, juce::String title);
        ~StoreTile() override;

        std::function<void()> onClick;

        [[nodiscard]] juce::Rectangle<float> logoBounds() const;
        [[nodiscard]] juce::Rectangle<int> titleBounds() const;

        void mouseEnter(const juce::MouseEvent& e) override;
        void mouseExit(const juce::MouseEvent& e) override;
        void mouseUp(const juce::MouseEvent& e) override;
        void paint(juce::Graphics& g) override;

    private:
        juce::Path logo;
        juce::String title;
    };

    AppInstallSheet();
    ~AppInstallSheet() override;

    std::function<void()> onClose;
    std::function<void(const juce::String&)> onOpenUrl;

    [[nodiscard]] static juce::Path appStoreLogo();
    [[nodiscard]] static juce::Path googlePlayLogo();

    juce::Label title;
    SpaceWrapLabel body;
    StoreTile appStore, googlePlay;
    juce::ImageComponent qr;
    juce::TextButton closeButton;

    void resized() override;
};

// Opens an address through the one URL opener with the product's link
// policy; false when it was refused or could not start.
bool openProductLink(const juce::String& url);

} // namespace sonvale::ui
