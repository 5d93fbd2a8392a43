#pragma once
// Everything the plug-in window shows: the header with the settings and help
// icons, the mode switch, the stream name and codec fields, the Start button,
// the share code of a live Remote stream with its link, the status line and
// the meters. Hosts at most one sheet. Never called by the stream engine: its
// 30 Hz timer polls the processor and the controller (no engine lock is held
// across a paint), and the start callback comes back through a weak reference.
//
// Owner: SonvaleEditor, which scales it. Thread: message.
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/uikit/CodecAttachment.h"
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/NameField.h"
#include "plugin/sheets/FirewallBanner.h"
#include "plugin/online/ActiveAnnouncements.h"
#include "plugin/sheets/MetersPanelComponent.h"
#include "plugin/uikit/NoticeLine.h"
#include "plugin/sheets/ShareCard.h"
#include "plugin/uikit/SheetHost.h"
#include "plugin/uikit/SheetOverlay.h"
#include "plugin/uikit/StatusArea.h"
#include "plugin/uitext/StatusModel.h"
#include "plugin/uikit/TextWrap.h"
#include "plugin/uitext/UpdateCopy.h"
#include "plugin/uikit/VoidLookAndFeel.h"
#include "plugin/uirules/FirewallBannerRules.h"
#include "plugin/uirules/ListenerDrops.h"
#include "plugin/uirules/ProbeSchedule.h"
#include "plugin/uirules/StatusReadings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class SonvaleProcessor;

namespace sonvale::ui {
// Keyboard focus only for a control that is clicked or tabbed to. JUCE's
// default pick, used when the window regains the focus or a click lands on
// something that takes none, is the first text field: the stream name, which
// would then take the host's keys (space = play). The editor is a focus
// container, so the host window's own pick does not reach inside either.
std::unique_ptr<juce::ComponentTraverser> noDefaultFocusTraverser();
} // namespace sonvale::ui

class SonvaleView : public juce::Component, private juce::Timer {
    // First member: JUCE's default look and feel is ours before any child exists.
    sonvale::ui::DefaultLookAndFeelScope lookAndFeelScope;

public:
    explicit SonvaleView(SonvaleProcessor& processor);
    ~SonvaleView() override;

    // Set by the editor.
    std::function<void(int)> onUiScaleChanged;
    std::function<int()> currentUiScale;
    std::function<void()> onLanguageChanged;

    void paint(juce::Graphics& g) override;
    void resized() override;
    std::unique_ptr<juce::ComponentTraverser> createKeyboardFocusTraverser() override;

    // --- sheets
    void showSheet(std::unique_ptr<sonvale::ui::SheetOverlay> sheet);
    void closeSheet();
    void showPopupSheet(std::unique_ptr<juce::Component> content, bool showCloseButton);
    [[nodiscard]] sonvale::ui::SheetOverlay* currentSheet() const { return sheets.current(); }
    [[nodiscard]] bool isStopConfirmOpen() const { return stopConfirmOpen; }

    // --- layout and modes
    void applyChannelCount(int channels);
    void rebuildCodecItems();
    void setRemoteModeFromSwitch(bool remote);
    void layoutStatusArea();
    [[nodiscard]] int getMeterWidth() const { return meterWidth; }
    [[nodiscard]] bool isRemoteMode() const { return remoteMode; }

    // --- Start and Stop, and its sheets
    void startButtonClicked();
    void showStopConfirm(int listeners);
    void maybeAskHeardAbout();
    void showNoNetworkSheet();
    // A Start or Stop press's outcome on screen at once, not at the next tick.
    void showPressResult();

    // --- help menu and sharing
    void showHelpMenu();
    void showSettingsPopup();
    void helpMenuResult(int result);
    void showAppInstallSheet();
    void showWifiJoinPopup();
    void copyShareLink();
    void shareLink();

    // --- the relay's minimum version
    [[nodiscard]] sonvale::minversion::UpdateCopy updateCopyNow() const;
    void showUpdateSheet();

    // --- firewall banner
    void syncFirewallBanner(bool wifiLive);
    void openFirewallFix();
    void fwCheckAgain();
    void closeFirewallSheetIfOpen();
    using FirewallBannerState = sonvale::uirules::FirewallBannerState;
    [[nodiscard]] FirewallBannerState getFirewallState() const { return fwState; }
    // Linux: whether ufw's command is the fix sheet's, read on a check thread
    // (ufw's files, nft) when the banner appears and at each "Check again";
    // the last answer holds meanwhile.
    struct FirewallFixProbe {
        std::mutex lock;
        bool done = false;        // guarded by lock
        bool ufwIsTheFix = false; // guarded by lock
    };
    [[nodiscard]] const std::shared_ptr<FirewallFixProbe>& currentFirewallFixProbe() const { return fwFixProbe; }

    // --- connection check: the popup, its verdict and the automatic probes
    void openCheckConnection();
    // `checkedMode`: the mode the check ran in (0 Wi-Fi, 1 Remote; -1 not
    // known). A verdict for the other mode than the stream's now is dropped.
    void onCheckedBlocker(const sonvale::checkconn::Blocker& blocker,
                          std::optional<sonvale::checkconn::CheckMode> checkedMode = std::nullopt);
    void onStatusAction(const sonvale::status::Notice& notice);
    struct AutoProbe {
        std::mutex lock;
        bool done = false;                 // guarded by lock
        sonvale::checkconn::Inputs inputs; // guarded by lock
        bool taken = false;                // message thread only
    };
    void startAutoDetect();
    void startAutoDetectRemote();
    void pickUpAutoDetect();
    [[nodiscard]] const std::shared_ptr<AutoProbe>& currentProbe() const { return probe; }
    [[nodiscard]] bool isRemoteProbeRunning() const { return probes.remoteRunning(); }
    [[nodiscard]] bool isWifiProbeStarted() const { return probes.wifiStarted(); }
    [[nodiscard]] const sonvale::status::Banner& getAutoDetectBanner() const { return autoDetectBanner; }
    [[nodiscard]] const sonvale::status::Banner& getCheckBanner() const { return checkBanner; }

    // --- title-bar notice line, notices list and announcements
    void refreshUpdateNotice();
    void refreshAnnouncementItems();
    [[nodiscard]] std::vector<sonvale::announce::Item> activeAnnouncements() const;
    void trackAnnouncementsSeen();
    void showAnnouncement(const juce::String& id, bool fromTitleBar);
    void showNoticesList();
    void dismissNotice(const sonvale::status::Notice& notice);
    void syncNoticesList();
    [[nodiscard]] const juce::StringArray& getDismissedNoticeKeys() const { return dismissedNoticeKeys; }
    [[nodiscard]] const sonvale::announce::SeenTracker& getSeenTracker() const { return seenTracker; }

    [[nodiscard]] sonvale::status::Facts statusFacts() const;
    // The status line's discovery notice for the advertiser's state (empty
    // when it is advertised), in the platform's words; `busReachable` false:
    // the system bus avahi answers on is out of the plug-in's reach.
    static juce::String discoveryNotice(bool pending, int error, bool advertised, sonvale::checkconn::Os os,
                                        bool busReachable = true);
    // The editor's opening: "plugin_opened" once per editor, not per view
    // (a language change rebuilds the view).
    static void recordEditorOpened();
    // One tick of the 30 Hz timer (public for tests and the benchmark).
    void tick() { timerCallback(); }

    // Children, for the owner's tests and the test host's scripting.
    sonvale::ui::IconButton settingsButton { sonvale::ui::IconButton::gear, juce::translate("Settings") };
    sonvale::ui::IconButton helpButton { sonvale::ui::IconButton::help, juce::translate("Help") };
    sonvale::ui::NoticeLine noticeLine;
    sonvale::ui::CloseButton noticeDismiss;
    juce::Label talkbackLabel;
    sonvale::ui::Segmented modeSwitch;
    juce::Label nameLabel, codecLabel;
    sonvale::ui::NameField nameField;
    juce::ComboBox codecBox;
    juce::TextButton startButton;
    juce::Label shareCodeLabel;
    juce::ImageComponent qrImage;
    sonvale::ui::SpaceWrapLabel qrHint;
    juce::Label shareLinkLabel;
    juce::TextButton copyLinkButton, shareButton;
    sonvale::ui::DelayedCall copiedFlash; // the link button's "Copied" back to its text
    sonvale::ui::ShareCard shareCard;
    sonvale::ui::FirewallAlertRow firewallRow;
    sonvale::ui::StatusArea statusArea;
    MetersPanelComponent meters;

private:
    // Whether the system bus answers, probed at most every few seconds (the
    // status facts are read on every tick).
    [[nodiscard]] bool systemBusReachableNow() const;
    mutable bool busReachable = true;
    mutable bool busProbed = false;
    mutable juce::uint32 busProbedAt = 0;
    // What statusFacts reads; which facts follow is uirules::deriveStatusFacts's.
    [[nodiscard]] sonvale::uirules::StatusReadings statusReadings() const;
    [[nodiscard]] static sonvale::checkconn::Blocker noInternetBlocker();
    void timerCallback() override;
    void syncStartButton(int state);
    void syncShareCard();
    [[nodiscard]] juce::String activeShareCode() const;
    void applyStartCallback(const juce::String& code, bool remoteStart);
    [[nodiscard]] juce::String defaultStreamName() const;
    [[nodiscard]] bool dueEverySecond(std::uint32_t& stamp) const;
    // The first-use flags, in their own file shared by every instance: read
    // afresh and written key by key under the settings lock.
    // Starting, reconnecting or streaming: the stream's settings are locked.
    static bool isActive(int connectionState);
    static juce::File firstUseFile();
    static bool firstUseFlag(const char* key);
    static void setFirstUseFlag(const char* key);

    // A click anywhere in the view but the name field ends its editing.
    struct NameFieldRelease : juce::MouseListener {
        explicit NameFieldRelease(juce::TextEditor& f) : field(f) {}
        void mouseDown(const juce::MouseEvent& e) override;
        juce::TextEditor& field;
    };
    NameFieldRelease nameFieldRelease { nameField };

    sonvale::ui::SheetHost sheets { *this };
    bool stopConfirmOpen = false;
    SonvaleProcessor& processor;
    bool remoteMode = false;
    bool updateSheetShown = false;
    bool firstStreamHint = false;
    int firstStreamHintTicks = 0;
    sonvale::uirules::ListenerDrops listenerDrops;
    std::unique_ptr<sonvale::ui::CodecAttachment> codecAttachment;
    int meterWidth = 120;
    int channelCount = 1;
    juce::String lastQrCode;
    bool codeLost = false;
    bool noInternet = false;
    bool noWifiAddress = false;
    std::uint32_t noInternetStamp = 0, wifiAddressStamp = 0;
    bool areaHadBanner = false;
    int shownState = -1;
    FirewallBannerState fwState = FirewallBannerState::Hidden;
    int fwViaDaw = 1;
    std::uint32_t fwShownAt = 0, fwCheckStartedAt = 0;
    bool fwFixedThroughDaw = false;
    juce::String fwProduct;
    juce::Component::SafePointer<sonvale::ui::FirewallFixSheet> fwSheet;
    std::shared_ptr<FirewallFixProbe> fwFixProbe;
    void startFirewallFixProbe();
    int fwRowHeight = 0;
    [[nodiscard]] sonvale::fwbanner::Text firewallTexts() const;
    [[nodiscard]] bool firewallRowShown() const;
    // Connection check results: the last manual run's banner and the
    // stream state it was taken in; the automatic probes' slot and counters.
    sonvale::status::Banner checkBanner;
    int checkBannerState = -1;
    std::shared_ptr<AutoProbe> probe;
    sonvale::status::Banner autoDetectBanner;
    sonvale::uirules::ProbeSchedule probes;
    int talkTicks = 0;
    void dropProbe();
    // What the notice line shows (at most one of update, announcement, news).
    juce::String updateDownloadAddress, updateVersion, newsId, newsAddress, titleAnnouncementId;
    int lastUpdateGeneration = -1;
    int lastAnnouncementGeneration = -1;
    std::vector<sonvale::announce::Item> announcementItems;
    juce::StringArray dismissedNoticeKeys;
    sonvale::announce::SeenTracker seenTracker;
    void rebuildStatusArea();
    juce::TooltipWindow tooltips { this, 700 };

    JUCE_DECLARE_WEAK_REFERENCEABLE(SonvaleView)
};
