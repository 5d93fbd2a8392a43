// The main view's firewall banner: shown while a live Wi-Fi stream has the
// engine's LAN-unreachable flag, gone once a listener connects, the user
// dismisses it or the stream ends; its fix sheet and re-check.
#include "plugin/PluginProcessor.h"
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/NetworkDiagnostics.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/stream/StreamController.h"
#include "plugin/editor/SonvaleView.h"
#include "platform/UrlOpener.h"
#include "plugin/product/ProductSettings.h"
#include "plugin/uirules/FirewallBannerRules.h"

#include <cmath>

// Keeps the firewall banner, its fix sheet and the engine's LAN notice in step. syncFirewallBanner
// is the hub: it passes the live facts to stepFirewallBanner, stores the returned state in
// fwState, then updates texts, sheet and layout. fwCheckAgain restarts the cycle from the sheet by
// stamping a new check time and asking the engine to retry. A background probe reports through a
// shared, locked record, which firewallTexts reads on each later sync. The row shows only with a
// headline set and no status banner present, so the headline must be set before this test.
bool SonvaleView::firewallRowShown() const
{
    return fwState != FirewallBannerState::Hidden && firewallRow.getHeadline().isNotEmpty() && !statusArea.getArea().banner.present;
}

// Builds the wording afresh on each call, so a probe result that arrived since the last call shows
// up without any notification. Without a controller the port keeps its default.
sonvale::fwbanner::Text SonvaleView::firewallTexts() const
{
    sonvale::fwbanner::Input in{ fwViaDaw, fwProduct, NetworkDiagnostics::getDawFriendlyName(),
                                 fwState == FirewallBannerState::GaveUp };
    in.onLinux = sonvale::checkconn::currentOs() == sonvale::checkconn::Os::Other;
    if (const auto* controller = processor.getController())
        in.port = controller->lanServerPort();
    if (fwFixProbe != nullptr) {
        std::lock_guard lock(fwFixProbe->lock);
        in.ufwIsTheFix = fwFixProbe->ufwIsTheFix;
    }
    return sonvale::fwbanner::buildText(in);
}

// Runs the firewall probe off the calling thread. The worker holds the record by shared_ptr and
// the port by value, so it touches neither the view nor the controller and may outlive both. A
// late result from an earlier probe lands in its own replaced record and is ignored.
void SonvaleView::startFirewallFixProbe()
{
    const auto* controller = processor.getController();
    if (controller == nullptr || sonvale::checkconn::currentOs() != sonvale::checkconn::Os::Other)
        return;
    auto record = std::make_shared<FirewallFixProbe>();
    // The previous answer is carried over so the text does not flip back to the default while the
    // new probe runs. The old worker may still be writing, hence the lock.
    if (fwFixProbe != nullptr) {
        std::lock_guard lock(fwFixProbe->lock);
        record->ufwIsTheFix = fwFixProbe->ufwIsTheFix;
    }
    fwFixProbe = record;
    const std::uint16_t port = controller->lanServerPort();
    sonvale::checkconn::threads::launch([record, port] {
        bool on = false;
        bool blockAll = false;
        bool ufwIsTheFix = false;
        // Called before the lock is taken, so firewallTexts never waits for the probe itself, only
        // for the two assignments below.
        sonvale::checkconn::gather::preflightIncoming(port, on, blockAll, nullptr, nullptr, &ufwIsTheFix);
        std::lock_guard lock(record->lock);
        record->ufwIsTheFix = ufwIsTheFix;
        record->done = true;
    });
}

// The content comparison keeps this from closing some other sheet that is open at the moment.
void SonvaleView::closeFirewallSheetIfOpen()
{
    if (fwSheet != nullptr && currentSheet() != nullptr && currentSheet()->getContent() == fwSheet.getComponent())
        closeSheet();
}

void SonvaleView::syncFirewallBanner(bool wifiLive)
{
    auto* controller = processor.getController();
    const std::uint32_t now = juce::Time::getMillisecondCounter();
    // Taken before the state changes; compared near the end to decide whether the layout has to be
    // redone.
    const bool wasShown = firewallRow.isVisible();
    sonvale::uirules::FirewallBannerTick tick;
    tick.wifiLive = wifiLive;
    tick.lanUnreachable = wifiLive && controller != nullptr && controller->lanUnreachableNoticeShown();
    tick.listenerConnected = wifiLive && processor.listenerCount.load() >= 1;
    tick.now = now;
    tick.checkStartedAt = fwCheckStartedAt;
    const auto step = sonvale::uirules::stepFirewallBanner(fwState, tick);
    fwState = step.state;
    if (!wifiLive) {
        // Clean-up runs only on the step that ends the banner, not on each sync without a live
        // stream.
        if (step.ended) {
            closeFirewallSheetIfOpen();
            fwFixedThroughDaw = false;
            if (controller != nullptr)
                controller->clearLanUnreachableNotice();
            resized();
        }
        return;
    }
    // No companion-service path here: the DAW is what must be let through,
    // and no firewall product is known (the generic texts).
    if (tick.lanUnreachable)
        fwViaDaw = 1;
    if (step.appeared) {
        startFirewallFixProbe();
        fwShownAt = now;
        fwFixedThroughDaw = false;
        sonvale::analytics::captureJson("wifi_fw_banner_shown",
                                        sonvale::analytics::funnel::wifiFwBannerShownProps(
                                            {}, fwViaDaw != 0 ? "daw" : "service"));
    }
    // Unsigned subtraction survives a counter wrap: shown at 4294963200 and fixed at 4000 gives
    // 8096 ms, reported as 8 seconds.
    if (step.fixed) {
        // Whole seconds on the wrapping millisecond counter; the props clamp.
        const auto secs = static_cast<std::int64_t>(static_cast<std::int32_t>(now - fwShownAt)) / 1000;
        sonvale::analytics::captureJson("wifi_fw_fixed", sonvale::analytics::funnel::wifiFwFixedProps(
                                                             {}, fwFixedThroughDaw ? "daw_path" : "steps", secs));
        if (controller != nullptr)
            controller->clearLanUnreachableNotice();
    }
    if (fwState != FirewallBannerState::Hidden) {
        const auto texts = firewallTexts();
        firewallRow.setHeadline(texts.headline, getWidth() - meterWidth - 48);
        if (fwSheet != nullptr) {
            // New text can change the sheet's height; the surrounding box follows only if it did
            // and the sheet is the current one.
            const int before = fwSheet->getHeight();
            fwSheet->setText(texts, fwState == FirewallBannerState::Checking);
            if (fwSheet->getHeight() != before && currentSheet() != nullptr && currentSheet()->getContent() == fwSheet.getComponent())
                currentSheet()->setBoxHeight(fwSheet->getHeight());
        }
    } else {
        closeFirewallSheetIfOpen();
    }
    if (firewallRowShown() != wasShown) {
        resized();
    } else if (wasShown) {
        const int w = std::max(getWidth() - meterWidth - sonvale::ui::FirewallAlertRow::fixWidth() - 122, 40);
        const auto& h = firewallRow.getHeadline();
        // Height the headline needs at this width: a 16.4 px layout rounds to 17, is raised to 18
        // and becomes 30 with padding; 33.2 px gives 34 + 12 = 46.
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
    fix->setText(firewallTexts(), fwState == FirewallBannerState::Checking);
    fix->onShowMeHow = [] {
        // No firewall product id is known on this platform: the generic page.
        sonvale::platform::openUrl(sonvale::fwbanner::helpUrl({}), sonvale::product::linkPolicy());
    };
    juce::Component::SafePointer<SonvaleView> self(this);
    fix->onCopyProgramPath = [] {
        juce::SystemClipboard::copyTextToClipboard(
            juce::File::getSpecialLocation(juce::File::hostApplicationPath).getFullPathName());
    };
    fix->onCheckAgain = [self] {
        if (self != nullptr)
            self->fwCheckAgain();
    };
    // Remembered before ownership moves to the popup, so later syncs can refresh the open sheet's
    // text.
    fwSheet = fix;
    showPopupSheet(std::move(content), true);
}

// The notice is cleared before the retry is sent, so an old flag is not taken for the new
// attempt's result. The probe runs again because the firewall may have changed since.
void SonvaleView::fwCheckAgain()
{
    if (fwState != FirewallBannerState::Hidden)
        fwCheckStartedAt = juce::Time::getMillisecondCounter();
    fwState = sonvale::uirules::checkFirewallAgain(fwState);
    startFirewallFixProbe();
    if (auto* controller = processor.getController()) {
        controller->clearLanUnreachableNotice();
        controller->sendLanRetryRequest();
    }
}
