/*
 * Builds the status area's content in two stages. planStatus turns facts into a title, dot,
 * details, banner and unsorted notices, with liveNotices adding those of a running stream;
 * arrangeNotices then removes the dismissed ones, sorts the rest and picks one text. own() sets a
 * message code and no text, so its notices need wording before arrangeNotices, which reads text
 * for keys and for its result.
 */
#include "plugin/uirules/StatusRules.h"

namespace sonvale::uirules {
namespace {

// One of the rule's own sentences.
void own(std::vector<StatusNotice>& notices, NoticeMessage message, Severity severity, NoticeAction action,
         std::string argument = {})
{
    StatusNotice n;
    n.message = message;
    n.severity = severity;
    n.action = action;
    n.argument = std::move(argument);
    notices.push_back(std::move(n));
}

// A sentence of the facts; none when it is empty.
void given(std::vector<StatusNotice>& notices, Severity severity, const std::string& text, const std::string& shortText = {})
{
    // Lets callers pass optional facts straight through without testing them first.
    if (text.empty())
        return;
    StatusNotice n;
    n.severity = severity;
    n.text = text;
    n.shortText = shortText;
    notices.push_back(std::move(n));
}

void piece(std::vector<DetailPiece>& pieces, const std::string& text)
{
    if (!text.empty())
        pieces.push_back({ false, text });
}

void liveNotices(const StatusFacts& f, StatusPlan& plan)
{
    using enum NoticeMessage;
    auto& n = plan.notices;
    constexpr auto check = NoticeAction::CheckConnection;
    constexpr auto none = NoticeAction::None;
    // These tests are independent, so a stream can have several notices at once, in this order
    // until arrangeNotices sorts them.
    if (f.noWifiAddress && !f.remote)
        own(n, NoWifiAddress, Severity::Error, check);
    if (f.remote && f.codeUnconfirmed)
        own(n, CodeUnconfirmed, Severity::Warning, check);
    if (f.bouncePaused)
        own(n, BouncePaused, Severity::Warning, none);
    if (f.codeFailed)
        own(n, CodeFailed, Severity::Warning, none);
    if (f.listenersDropping)
        own(n, ListenersDropping, Severity::Warning, check);
    given(n, Severity::Warning, f.pcmWifiOnlyNote);
    given(n, Severity::Warning, f.refusedText, f.refusedShortText);
    // The same text carries progress and failure, so the severity comes from discoveryInProgress.
    given(n, f.discoveryInProgress ? Severity::Info : Severity::Warning, f.discoveryText);
    if (!f.remote) {
        using netsvcstatus::Why;
        switch (f.service) {
        case Why::not_responding: own(n, ServiceNotResponding, Severity::Info, none); break;
        case Why::not_allowed: own(n, ServiceNotAllowed, Severity::Warning, check); break;
        case Why::needs_update: own(n, ServiceNeedsUpdate, Severity::Warning, check); break;
        case Why::blocked_by_firewall: own(n, ServiceBlocked, Severity::Info, none); break;
        // These values give no notice. They are listed instead of using default, so a compiler can
        // warn when Why gains a value.
        case Why::none:
        case Why::ready:
        case Why::on:
        case Why::off:
        case Why::not_installed:
            break;
        }
    }
    given(n, Severity::Info, f.remoteCodecNote);
    if (!f.remote && f.phoneUnreachable)
        own(n, PhoneUnreachable, Severity::Warning, check);
    // A suspicion becomes a notice when firewallBlocking holds too; alone it sets the hint flag,
    // so one plan never has both from here.
    if (f.firewallSuspected && f.firewallBlocking)
        own(n, FirewallBlocking, Severity::Warning, check);
    else if (f.firewallSuspected)
        plan.firewallHint = true;
}

} // namespace

StatusPlan planStatus(const StatusFacts& f, const StatusGiven& worded)
{
    StatusPlan plan;
    auto& n = plan.notices;
    // Any other number reads as idle, as the model always did; only the
    // state-bound notices below need the exact states.
    switch (f.state) {
    case StreamState::Connecting:
        plan.title = StatusTitle::Starting;
        break;
    case StreamState::Streaming:
        // A Wi-Fi stream without an address is not shown as Live, and its codec and listener
        // details are left out. Remote streams ignore the flag, as in liveNotices.
        if (f.noWifiAddress && !f.remote) {
            plan.dot = StatusDot::Warning, plan.title = StatusTitle::NoNetworkConnection;
        } else {
            plan.dot = StatusDot::Live, plan.title = StatusTitle::Live;
            piece(plan.detail, f.codecText);
            piece(plan.detail, f.listenersText);
            piece(plan.shortDetail, f.listenersText);
        }
        break;
    case StreamState::Reconnecting:
        plan.dot = StatusDot::Warning, plan.title = StatusTitle::Reconnecting;
        break;
    case StreamState::Error:
        plan.dot = StatusDot::Error, plan.title = StatusTitle::Error;
        // Pushed directly because piece() would drop an entry with empty text.
        if (f.remote)
            plan.detail.push_back({ true, {} });
        if (f.errorRelayUnreachable) {
            // A relay error without text gives no notice, whereas a start error is posted even
            // when its text is empty.
            if (!f.errorText.empty())
                own(n, NoticeMessage::RelayError, Severity::Error, NoticeAction::CheckConnection, f.errorText);
        } else {
            own(n, NoticeMessage::StartError, Severity::Error, NoticeAction::None, f.errorText);
        }
        break;
    case StreamState::Stopped:
    default:
        piece(plan.detail, f.channelLayout);
        if (f.remote)
            plan.detail.push_back({ true, {} });
        break;
    }

    if (f.state == StreamState::Reconnecting) {
        // Missing internet also explains an unreachable relay, so it is tested first and one cause
        // is named.
        if (f.noInternet)
            own(n, NoticeMessage::NoInternet, Severity::Warning, NoticeAction::CheckConnection);
        else if (f.relayUnreachable)
            own(n, NoticeMessage::RelayUnreachable, Severity::Error, NoticeAction::CheckConnection);
        else
            own(n, NoticeMessage::ReconnectGap, Severity::Warning, NoticeAction::None);
    }
    if (f.state == StreamState::Streaming)
        liveNotices(f, plan);

    if (f.state == StreamState::Stopped && f.remote)
        given(n, Severity::Info, f.remoteOpusNote);
    if (f.allowPromptHint && f.state != StreamState::Error)
        given(n, Severity::Info, f.allowPromptText);
    if (f.state == StreamState::Stopped || f.state == StreamState::Streaming)
        given(n, Severity::Info, f.aacFallbackNote);
    if (f.remote && !f.updateCopy.empty()) {
        own(n, NoticeMessage::UpdateRequired, Severity::Error, NoticeAction::ShowUpdate, f.updateCopy);
        // own() has just appended, so back() is this notice. Being pinned keeps arrangeNotices
        // from removing it even when its key is in the dismissed list.
        n.back().pinned = true;
    }
    if (f.state == StreamState::Stopped && !f.updateText.empty()) {
        own(n, NoticeMessage::UpdateReady, Severity::Info, NoticeAction::OpenDownload, f.updateText);
        // A fixed key lets a dismissal hold when updateText changes, because dismissalKey prefers
        // the key to the text.
        n.back().key = "d440";
    }
    for (const auto& extra : worded.extraNotices)
        if (!extra.text.empty())
            n.push_back(extra);

    // A banner needs a headline to show; lacking an action label, it is shown with Check
    // connection.
    if (worded.banner.present && worded.banner.hasHeadline)
        plan.banner = worded.banner.hasActionLabel ? BannerShown::AsGiven : BannerShown::WithCheckConnection;
    return plan;
}

// The prefixes keep the three sources apart: an announcement id "x" gives "a:x" and cannot match a
// key "x", which gives "i:x". Changing a prefix would stop entries already dismissed from
// matching.
std::string dismissalKey(NoticeAction action, const std::string& announcementId, const std::string& key,
                         const std::string& text)
{
    if (action == NoticeAction::ShowAnnouncement)
        return "a:" + announcementId;
    if (!key.empty())
        return "i:" + key;
    return "t:" + text;
}

std::optional<std::string> arrangeNotices(std::vector<StatusNotice>& notices, const std::vector<std::string>& dismissed,
                                          StreamState state)
{
    if (!dismissed.empty())
        std::erase_if(notices, [&](const StatusNotice& n) {
            return !n.pinned
                && std::find(dismissed.begin(), dismissed.end(), dismissalKey(n.action, n.announcementId, n.key, n.text))
                != dismissed.end();
        });
    // Sorting follows removal, so front() below is chosen among the notices that remain.
    sortBySeverity(notices);
    if (notices.empty())
        return std::nullopt;
    const auto& first = notices.front();
    // While live, a leading Info notice without an action stays in the list but yields no text.
    if (state == StreamState::Streaming && first.severity == Severity::Info && first.action == NoticeAction::None)
        return std::nullopt;
    return first.shortText.empty() ? first.text : first.shortText;
}

} // namespace sonvale::uirules
