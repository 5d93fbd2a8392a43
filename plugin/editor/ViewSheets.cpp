// The main view's own sheets: the stop confirmation, the heard-about question,
// the no-network sheet, and the opening of the settings popup.
#include "plugin/PluginProcessor.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/stream/StreamController.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/Palette.h"
#include "plugin/editor/SettingsPopup.h"
#include "plugin/editor/SonvaleView.h"
#include "plugin/sheets/StateSheet.h"
#include "plugin/sheets/StopConfirmSheet.h"
#include "plugin/product/ProductSettings.h"
#include "platform/UrlOpener.h"

namespace {

// One answer of the heard-about question. The key also forms the button's component id, so it
// stays untranslated whatever the interface language.
struct HeardAboutChoice {
    const char* key;
    const char* label;
};

// The keys are the event's answers; the labels go through translate.
constexpr HeardAboutChoice kHeardAboutChoices[] = {
    { "youtube", "YouTube" },
    { "search", "Web search" },
    { "friend", "A friend or colleague" },
    { "forum", "Reddit or a forum" },
    { "social", "Social media" },
    { "ai", "An AI assistant" },
    { "other", "Somewhere else" },
};

// Builds one button per table row plus Skip. An answer is submitted and then the popup closes;
// Skip closes it without submitting anything.
class HeardAboutPopupContent : public juce::Component {
public:
    HeardAboutPopupContent()
    {
        setComponentID("heardAbout");
        title.setText(juce::translate("How did you hear about Sonvale?"), juce::dontSendNotification);
        title.setFont(sonvale::ui::font(sonvale::ui::TextRole::Title));
        title.setColour(juce::Label::textColourId, Pal::Cream);
        title.setJustificationType(juce::Justification::centred);
        title.setBorderSize({});
        title.setMinimumHorizontalScale(0.8f);
        subtitle.setText(juce::translate("Optional. One tap helps us know what works."), juce::dontSendNotification);
        subtitle.setFont(sonvale::ui::font(sonvale::ui::TextRole::Label));
        subtitle.setColour(juce::Label::textColourId, Pal::Ash);
        subtitle.setJustificationType(juce::Justification::centred);
        subtitle.setBorderSize({});
        subtitle.setMinimumHorizontalScale(0.8f);
        addAndMakeVisible(title);
        addAndMakeVisible(subtitle);
        for (const auto& choice : kHeardAboutChoices) {
            // The array owns the button; addAndMakeVisible below only attaches it to the
            // component.
            auto* b = choices.add(new juce::TextButton(juce::translate(choice.label)));
            b->setComponentID(juce::String("heard_") + choice.key);
            b->setColour(juce::TextButton::buttonColourId, Pal::Elevated);
            b->setColour(juce::TextButton::textColourOffId, Pal::Cream);
            sonvale::ui::sheetdetail::noFocus(*b);
            // Copied into the callback, so the click does not depend on the loop variable.
            const juce::String key(choice.key);
            b->onClick = [this, key] {
                // Submitting comes first, because closing the popup can destroy this component.
                sonvale::heardabout::submit(key);
                sonvale::ui::closeEnclosingPopup(*this);
            };
            addAndMakeVisible(b);
        }
        skip.setButtonText(juce::translate("Skip"));
        skip.setComponentID("heard_skip");
        skip.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
        skip.setColour(juce::TextButton::textColourOffId, Pal::Ash);
        sonvale::ui::sheetdetail::noFocus(skip);
        skip.onClick = [this] { sonvale::ui::closeEnclosingPopup(*this); };
        addAndMakeVisible(skip);
        // Set last, since it triggers resized() and the children must exist by then. The height is
        // exact for seven choices: 28 of margins, 54 for the two labels and their gaps, 7 x 34 =
        // 238 for the buttons and 32 for Skip with its gap, 352 in all. Another choice needs 34
        // more.
        setSize(280, 352);
    }

    ~HeardAboutPopupContent() override = default;

    void resized() override
    {
        auto area = getLocalBounds().withTrimmedLeft(16).withTrimmedRight(16).withTrimmedTop(16).withTrimmedBottom(12);
        title.setBounds(area.removeFromTop(22));
        area.removeFromTop(4);
        subtitle.setBounds(area.removeFromTop(18));
        area.removeFromTop(10);
        // Each button takes a 34 px slot but is 28 high, which leaves a 6 px gap below it.
        for (auto* b : choices)
            b->setBounds(area.removeFromTop(34).withHeight(28));
        area.removeFromTop(4);
        skip.setBounds(area.removeFromTop(28));
    }

private:
    juce::Label title, subtitle;
    juce::OwnedArray<juce::TextButton> choices;
    juce::TextButton skip;
};

} // namespace

// Asks before a stream with listeners is stopped. Ownership of the sheet passes to the overlay,
// while the raw pointer stays usable in the overlay's callbacks because the overlay holds the
// sheet.
void SonvaleView::showStopConfirm(int listeners)
{
    auto content = std::make_unique<sonvale::ui::StopConfirmSheet>(listeners);
    auto* confirm = content.get();
    juce::Component::SafePointer<SonvaleView> self(this);
    confirm->onConfirm = [self](bool dontAskAgain) {
        // Saved before the view is checked, so the choice is kept even if the view has gone.
        if (dontAskAgain)
            sonvale::stopconfirm::setShouldAsk(false);
        if (self == nullptr)
            return;
        self->closeSheet();
        if (auto* controller = self->processor.getController())
            controller->stop();
        // Runs after the stop, so the result reflects it. The heard-about question comes last
        // because it may open a popup of its own, which needs the confirmation closed.
        self->showPressResult();
        self->maybeAskHeardAbout();
    };
    confirm->onCancel = [self] {
        if (self != nullptr)
            self->closeSheet();
    };
    const int width = confirm->getWidth();
    auto overlay = std::make_unique<sonvale::ui::SheetOverlay>(std::move(content), width, 200);
    // Dismissing and pressing Return go through the sheet's own methods, so they end in the same
    // callbacks as its buttons.
    overlay->onDismiss = [confirm] { confirm->cancel(); };
    overlay->onReturn = [confirm] { confirm->confirm(); };
    showSheet(std::move(overlay));
    stopConfirmOpen = true;
}

// Asks once, after a confirmed stop. An empty install id means analytics is off. When shouldAsk
// says no, the flag is left unset, so the question can still come after a later stop.
void SonvaleView::maybeAskHeardAbout()
{
    const bool asked = firstUseFlag("heardAboutAsked");
    const bool enabled = sonvale::analytics::installIdIfEnabled().isNotEmpty();
    if (!sonvale::heardabout::shouldAsk(asked, enabled))
        return;
    // Stored before the popup opens: asked at most once, answered or not.
    setFirstUseFlag("heardAboutAsked");
    showPopupSheet(std::make_unique<HeardAboutPopupContent>(), false);
}

// Shown when there is no network to stream over. Retry closes the sheet and then presses Start on
// the user's behalf.
void SonvaleView::showNoNetworkSheet()
{
    sonvale::ui::StateSheet::Spec spec;
    spec.icon = sonvale::ui::StateSheet::Spec::Icon::Cloud;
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
        // Starting waits for a later message, so this sheet's callback has finished before the
        // start handler runs, which may open a sheet again.
        juce::MessageManager::callAsync([self] {
            if (self == nullptr)
                return;
            // The state is read at that later moment, not when Retry was clicked. A stream that
            // became active in between is left alone, and a disabled button or an empty handler
            // also stops the retry.
            const int s = self->processor.connectionState.load();
            if (self->startButton.isEnabled() && self->startButton.onClick && !isActive(s))
                self->startButton.onClick();
        });
    };
    const int height = state->preferredHeight();
    auto overlay = std::make_unique<sonvale::ui::SheetOverlay>(std::move(content), 480, height);
    overlay->onDismiss = [state] { state->close(); };
    overlay->onReturn = [state] { state->primary(); };
    showSheet(std::move(overlay));
}

// Works out the update wording from the relay's minimum version, this plugin's version and the
// time in seconds. Without a controller there is no minimum to compare, so a default-constructed
// result is returned.
sonvale::minversion::UpdateCopy SonvaleView::updateCopyNow() const
{
    auto* controller = processor.getController();
    if (controller == nullptr)
        return {};
    return sonvale::minversion::updateCopy(controller->relayMinVersion(), JucePlugin_VersionString,
                                           juce::Time::currentTimeMillis() / 1000, {});
}

// Computes the copy anew when called and opens nothing if no update is needed, so callers need not
// check first.
void SonvaleView::showUpdateSheet()
{
    const auto copy = updateCopyNow();
    if (!copy.needed)
        return;
    sonvale::ui::StateSheet::Spec spec;
    spec.icon = sonvale::ui::StateSheet::Spec::Icon::Lock;
    spec.iconColour = Pal::Heat;
    spec.title = copy.title;
    spec.cause = copy.detail;
    spec.primaryLabel = copy.primaryLabel;
    spec.secondaryLabel = copy.secondaryLabel;
    auto content = std::make_unique<sonvale::ui::StateSheet>(spec);
    auto* state = content.get();
    juce::Component::SafePointer<SonvaleView> self(this);
    // Shared by the secondary button, the close action and the primary button, which opens the
    // download page first. It holds only a safe pointer, so it does nothing once the view is gone.
    auto close = [self] {
        if (self != nullptr)
            self->closeSheet();
    };
    state->onPrimary = [close] {
        sonvale::platform::openUrl(sonvale::product::kPluginDownloadPage, sonvale::product::linkPolicy());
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

// The popup gets its actions as callbacks. The app entry goes through a safe pointer to this view,
// and the scale falls back to 100 when no provider is set.
void SonvaleView::showSettingsPopup()
{
    juce::Component::SafePointer<SonvaleView> self(this);
    auto getApp = [self] {
        if (self != nullptr)
            self->showAppInstallSheet();
    };
    const int scale = currentUiScale ? currentUiScale() : 100;
    showPopupSheet(std::make_unique<SettingsPopupContent>(processor, getApp, onUiScaleChanged, scale, onLanguageChanged),
                   true);
}
