// The main view's own sheets: the stop confirmation and the no-network sheet.
#include "plugin/PluginProcessor.h"
#include "plugin/stream/StreamController.h"
#include "plugin/ui/BoolPreferences.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/SonvaleView.h"
#include "plugin/ui/StateSheet.h"
#include "plugin/ui/StopConfirmSheet.h"
#include "plugin/product/ProductSettings.h"
#include "platform/UrlOpener.h"

// Wires the sheet's answers to the view, then wraps it in an overlay. Dismissing the overlay and
// pressing Return go through the sheet's own cancel and confirm instead of acting on the view
// directly.
void SonvaleView::showStopConfirm(int listeners)
{
    auto content = std::make_unique<sonvale::ui::StopConfirmSheet>(listeners);
    auto* confirm = content.get();
    juce::Component::SafePointer<SonvaleView> self(this);
    confirm->onConfirm = [self](bool dontAskAgain) {
        // Stored before the view is tested, so the choice is kept even if the view has gone.
        if (dontAskAgain)
            sonvale::stopconfirm::setShouldAsk(false);
        if (self == nullptr)
            return;
        self->closeSheet();
        if (auto* controller = self->processor.getController())
            controller->stop();
        self->maybeAskHeardAbout();
    };
    confirm->onCancel = [self] {
        if (self != nullptr)
            self->closeSheet();
    };
    const int width = confirm->getWidth();
    // The overlay takes ownership of the sheet; confirm still points at the same object, and the
    // callbacks below rely on it living as long as the overlay.
    auto overlay = std::make_unique<sonvale::ui::SheetOverlay>(std::move(content), width, 200);
    overlay->onDismiss = [confirm] { confirm->cancel(); };
    overlay->onReturn = [confirm] { confirm->confirm(); };
    showSheet(std::move(overlay));
    stopConfirmOpen = true;
}

void SonvaleView::maybeAskHeardAbout()
{
    // The question needs the usage-events switch of the online services;
    // until they are part of the plug-in there is nothing to ask with.
}

void SonvaleView::showNoNetworkSheet()
{
    sonvale::ui::StateSheet::Spec spec;
    spec.icon = 2;
    spec.iconColour = Pal::Warn;
    spec.title = juce::translate("No network connection");
    spec.cause = juce::translate("Connect this computer to Wi-Fi or Ethernet, then start again.");
    spec.primaryLabel = juce::translate("Retry");
    auto content = std::make_unique<sonvale::ui::StateSheet>(spec);
    auto* state = content.get();
    juce::Component::SafePointer<SonvaleView> self(this);
    state->onClose = [self] {
        if (self != nullptr)
            self->closeSheet();
    };
    state->onPrimary = [self] {
        if (self == nullptr)
            return;
        self->closeSheet();
        // The start is posted rather than called here, so it runs after this callback has
        // returned. The view may be deleted or the stream may change state in between, which is
        // why both are tested again inside.
        juce::MessageManager::callAsync([self] {
            if (self == nullptr)
                return;
            const int s = self->processor.connectionState.load();
            const bool active = s == SonvaleProcessor::starting || s == SonvaleProcessor::reconnecting
                || s == SonvaleProcessor::streaming;
            // Calling onClick directly bypasses the button's own enabled check, so it is made
            // here. An empty std::function would throw when called, and a stream already starting,
            // reconnecting or running is left alone.
            if (self->startButton.isEnabled() && self->startButton.onClick && !active)
                self->startButton.onClick();
        });
    };
    // Measured from the finished spec, so the overlay's height follows the translated texts.
    const int height = state->preferredHeight();
    auto overlay = std::make_unique<sonvale::ui::SheetOverlay>(std::move(content), 480, height);
    overlay->onDismiss = [state] { state->close(); };
    overlay->onReturn = [state] { state->primary(); };
    showSheet(std::move(overlay));
}

sonvale::minversion::UpdateCopy SonvaleView::updateCopyNow() const
{
    auto* controller = processor.getController();
    if (controller == nullptr)
        return {};
    // The clock is passed in whole seconds: 5999 ms becomes 5.
    return sonvale::minversion::updateCopy(controller->relayMinVersion(), JucePlugin_VersionString,
                                           juce::Time::currentTimeMillis() / 1000, {});
}

// Computes the copy afresh on each call and shows nothing when no update is needed, so callers
// need not test first.
void SonvaleView::showUpdateSheet()
{
    const auto copy = updateCopyNow();
    if (!copy.needed)
        return;
    sonvale::ui::StateSheet::Spec spec;
    spec.icon = 3;
    spec.iconColour = Pal::Heat;
    spec.title = copy.title;
    spec.cause = copy.detail;
    spec.primaryLabel = copy.primaryLabel;
    spec.secondaryLabel = copy.secondaryLabel;
    auto content = std::make_unique<sonvale::ui::StateSheet>(spec);
    auto* state = content.get();
    juce::Component::SafePointer<SonvaleView> self(this);
    // One closure serves the secondary button, the close path and the end of the primary action.
    // Each holder gets its own copy with its own SafePointer.
    auto close = [self] {
        if (self != nullptr)
            self->closeSheet();
    };
    state->onPrimary = [close] {
        sonvale::platform::openUrl(std::string(sonvale::product::kSiteRoot) + "download/mac", sonvale::product::linkPolicy());
        close();
    };
    state->onSecondary = close;
    state->onClose = close;
    const int height = state->preferredHeight();
    auto overlay = std::make_unique<sonvale::ui::SheetOverlay>(std::move(content), 480, height);
    overlay->onDismiss = [state] { state->close(); };
    overlay->onReturn = [state] { state->primary(); };
    showSheet(std::move(overlay));
}
