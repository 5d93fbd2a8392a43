// The main view's firewall banner: shown while a live Wi-Fi stream has the
// engine's LAN-unreachable flag, gone once a listener connects, the user
// dismisses it or the stream ends; its fix sheet and re-check.
#include "plugin/PluginProcessor.h"
#include "plugin/checkconn/NetworkDiagnostics.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/stream/StreamController.h"
#include "plugin/ui/SonvaleView.h"
#include "platform/UrlOpener.h"
#include "plugin/product/ProductSettings.h"

#include <cmath>

// The status area's own banner takes precedence: while it is present this row stays hidden but
// fwState is kept, so the row can return afterwards. An empty headline also hides it, so the
// headline has to be set before this is asked.
bool SonvaleView::firewallRowShown() const
{
    return fwState != 0 && firewallRow.getHeadline().isNotEmpty() && !statusArea.getArea().banner.present;
}

sonvale::fwbanner::Text SonvaleView::firewallTexts() const
{
    return sonvale::fwbanner::buildText({ fwViaDaw, fwProduct, NetworkDiagnostics::getDawFriendlyName(), fwState == 3 });
}

// Another sheet may be open by now, so the current content is compared with fwSheet first; without
// that test an unrelated sheet would be closed.
void SonvaleView::closeFirewallSheetIfOpen()
{
    if (fwSheet != nullptr && currentSheet() != nullptr && currentSheet()->getContent() == fwSheet.getComponent())
        closeSheet();
}

// Runs the steps in a fixed order: stream gone, flag raised, listener connected, re-check timed
// out, then texts and layout. fwState is 0 without a notice, 1 once shown, 2 during a re-check and
// 3 when that re-check ran out.
void SonvaleView::syncFirewallBanner(bool wifiLive)
{
    auto* controller = processor.getController();
    const std::uint32_t now = juce::Time::getMillisecondCounter();
    // Read before any state changes, so the end of the method can tell whether the row has to
    // appear or go.
    const bool wasShown = firewallRow.isVisible();
    if (!wifiLive) {
        if (fwState != 0) {
            closeFirewallSheetIfOpen();
            fwState = 0;
            fwFixedThroughDaw = false;
            if (controller != nullptr)
                controller->clearLanUnreachableNotice();
            resized();
        }
        return;
    }
    if (controller != nullptr && controller->lanUnreachableNoticeShown()) {
        // No companion-service path here: the DAW is what must be let through,
        // and no firewall product is known (the generic texts).
        fwViaDaw = 1;
        // Only the step from 0 starts the clock and sends the event. A flag raised again in state
        // 2 or 3 changes neither the state nor the time of first showing.
        if (fwState == 0) {
            fwState = 1;
            fwShownAt = now;
            fwFixedThroughDaw = false;
            sonvale::analytics::captureJson("wifi_fw_banner_shown",
                                            sonvale::analytics::funnel::wifiFwBannerShownProps(
                                                {}, fwViaDaw != 0 ? "daw" : "service"));
        }
    }
    // Comes after the flag test: if the flag and a listener arrive in the same call, the banner is
    // reported as shown, then as fixed, and ends in state 0.
    if (fwState != 0 && processor.listenerCount.load() >= 1) {
        // Whole seconds on the wrapping millisecond counter; the props clamp.
        const auto secs = static_cast<std::int64_t>(static_cast<std::int32_t>(now - fwShownAt)) / 1000;
        sonvale::analytics::captureJson("wifi_fw_fixed", sonvale::analytics::funnel::wifiFwFixedProps(
                                                             {}, fwFixedThroughDaw ? "daw_path" : "steps", secs));
        fwState = 0;
        // With the flag left set, the next call would start again from state 0 and bring the
        // banner back.
        if (controller != nullptr)
            controller->clearLanUnreachableNotice();
    }
    // Unsigned subtraction survives the counter's wrap: started at 4294960000 and now 22704 gives
    // 7296 + 22704 = 30000, so the check has run out.
    if (fwState == 2 && now - fwCheckStartedAt >= 30000u)
        fwState = 3;
    if (fwState != 0) {
        const auto texts = firewallTexts();
        firewallRow.setHeadline(texts.headline, getWidth() - meterWidth - 48);
        if (fwSheet != nullptr) {
            const int before = fwSheet->getHeight();
            fwSheet->setText(texts, fwState == 2);
            // New texts can change the sheet's height; the box around it follows only while this
            // sheet is the one on screen.
            if (fwSheet->getHeight() != before && currentSheet() != nullptr && currentSheet()->getContent() == fwSheet.getComponent())
                currentSheet()->setBoxHeight(fwSheet->getHeight());
        }
    } else {
        closeFirewallSheetIfOpen();
    }
    if (firewallRowShown() != wasShown) {
        resized();
    } else if (wasShown) {
        // The row stays visible, but a new text or window width may wrap the headline differently.
        // The floor of 40 keeps the layout width positive in a narrow view.
        const int w = std::max(getWidth() - meterWidth - sonvale::ui::FirewallAlertRow::fixWidth() - 122, 40);
        const auto& h = firewallRow.getHeadline();
        const int need = h.isEmpty() ? 0
                                     : std::max(18, static_cast<int>(std::ceil(
                                                        sonvale::ui::FirewallAlertRow::headlineLayout(h, w).getHeight())))
                + 12;
        if (need != fwRowHeight)
            resized();
    }
}

void SonvaleView::openFirewallFix()
{
    auto content = std::make_unique<sonvale::ui::FirewallFixSheet>();
    auto* fix = content.get();
    fix->setText(firewallTexts(), fwState == 2);
    fix->onShowMeHow = [] {
        // No firewall product id is known on this platform: the generic page.
        sonvale::platform::openUrl(sonvale::fwbanner::helpUrl({}), sonvale::product::linkPolicy());
    };
    // Becomes null when the view is deleted, so a late click on the sheet does not reach a dead
    // view.
    juce::Component::SafePointer<SonvaleView> self(this);
    fix->onCopyProgramPath = [] {
        juce::SystemClipboard::copyTextToClipboard(
            juce::File::getSpecialLocation(juce::File::hostApplicationPath).getFullPathName());
    };
    fix->onCheckAgain = [self] {
        if (self != nullptr)
            self->fwCheckAgain();
    };
    // Remembered so syncFirewallBanner can refresh the texts while the sheet is open and close it
    // when the notice ends.
    fwSheet = fix;
    showPopupSheet(std::move(content), true);
}

// A repeated call during a check restarts its 30 seconds. In state 0 the retry request still goes
// out, but no check state begins.
void SonvaleView::fwCheckAgain()
{
    if (fwState != 0) {
        fwState = 2;
        fwCheckStartedAt = juce::Time::getMillisecondCounter();
    }
    if (auto* controller = processor.getController()) {
        controller->clearLanUnreachableNotice();
        controller->sendLanRetryRequest();
    }
}
