#include "plugin/uitext/StatusModel.h"

#include <algorithm>

namespace sonvale::status {
namespace {

const juce::String kJoin { " | " }; // the status line's separator

void add(std::vector<Notice>& notices, Severity severity, const juce::String& text, Action action,
         const juce::String& label, const juce::String& shortText)
{
    if (text.isEmpty())
        return;
    Notice n;
    n.severity = severity;
    n.text = text;
    n.action = action;
    n.actionLabel = label;
    n.shortText = shortText;
    notices.push_back(std::move(n));
}

juce::String join(const juce::String& piece) { return piece.isEmpty() ? juce::String() : kJoin + piece; }

void liveNotices(const Facts& f, Area& a)
{
    auto& n = a.notices;
    if (f.noWifiAddress && !f.remote)
        add(n, Error, juce::translate("No Wi-Fi address found. Connect this computer to Wi-Fi or Ethernet, then try again."),
            CheckConnection, juce::translate("Check connection"), juce::translate("Connect to Wi-Fi or Ethernet"));
    if (f.remote && f.codeUnconfirmed)
        add(n, Warning, juce::translate("The share code isn't confirmed yet. Listeners may not be able to join."),
            CheckConnection, juce::translate("Check connection"), juce::translate("Share code not confirmed"));
    if (f.bouncePaused)
        add(n, Warning, juce::translate("Offline bounce: stream paused until the bounce ends."), None, {},
            juce::translate("Stream paused for the bounce"));
    if (f.codeFailed)
        add(n, Warning, juce::translate("Couldn't get a code for this stream. Stop and start again."), None, {},
            juce::translate("Couldn't get a code"));
    if (f.listenersDropping)
        add(n, Warning, juce::translate("Listeners keep dropping."), CheckConnection, juce::translate("Check connection"),
            juce::translate("Listeners keep dropping"));
    add(n, Warning, f.pcmWifiOnlyNote, None, {}, {});
    add(n, Warning, f.refusedText, None, {}, f.refusedShortText);
    add(n, f.discoveryInProgress ? Info : Warning, f.discoveryText, None, {}, {});
    if (!f.remote) {
        using netsvcstatus::Why;
        switch (f.service) {
        case Why::not_responding:
            add(n, Info,
                juce::translate("Sonvale Connect is not responding. Wi-Fi works without it, but Windows Firewall may block phones."),
                None, {}, juce::translate("Sonvale Connect not responding"));
            break;
        case Why::not_allowed:
            add(n, Warning,
                juce::translate("Windows did not let Sonvale Connect start. Run the Sonvale installer again. Wi-Fi works without "
                   "it, but Windows Firewall may block phones."),
                CheckConnection, juce::translate("Check connection"), juce::translate("Sonvale Connect can't start"));
            break;
        case Why::needs_update:
            add(n, Warning,
                juce::translate("Sonvale Connect needs an update. Run the Sonvale installer again. Wi-Fi works without it, but "
                   "Windows Firewall may block phones."),
                CheckConnection, juce::translate("Check connection"), juce::translate("Sonvale Connect needs an update"));
            break;
        case Why::blocked_by_firewall:
            add(n, Info,
                juce::translate("Windows Firewall is blocking Sonvale Connect. Wi-Fi is using your DAW's connection instead."),
                None, {}, juce::translate("Sonvale Connect blocked"));
            break;
        case Why::none:
        case Why::ready:
        case Why::on:
        case Why::off:
        case Why::not_installed:
            break;
        }
    }
    add(n, Info, f.remoteCodecNote, None, {}, {});
    if (!f.remote && f.phoneUnreachable)
        add(n, Warning, juce::translate("A phone tried to connect over Wi-Fi and couldn't reach this computer."), CheckConnection,
            juce::translate("Check connection"), juce::translate("A phone couldn't connect"));
    if (f.firewallSuspected && f.firewallBlocking)
        add(n, Warning,
            juce::translate("Phones cannot reach this computer yet. Open Windows Firewall, allow your DAW on your network, then "
               "try again."),
            CheckConnection, juce::translate("Check connection"), juce::translate("Phones can't reach this computer"));
    else if (f.firewallSuspected)
        a.firewallHint = true;
}

} // namespace

juce::String dismissalKey(const Notice& n)
{
    if (n.action == ShowAnnouncement)
        return "a:" + n.announcementId;
    if (n.key.isNotEmpty())
        return "i:" + n.key;
    return "t:" + n.text;
}

void sortBySeverity(std::vector<Notice>& notices)
{
    std::stable_sort(notices.begin(), notices.end(),
                     [](const Notice& a, const Notice& b) { return a.severity > b.severity; });
}

juce::String Area::actionLabel() const
{
    if (banner.present)
        return banner.actionLabel;
    if (leadNotice) {
        if (!notices.empty() && notices.front().action != None && notices.front().actionLabel.isNotEmpty())
            return notices.front().actionLabel;
        if (firewallHint && (notices.empty() || notices.front().action == None))
            return juce::translate("Check connection");
        return {};
    }
    return firewallHint ? juce::translate("Check connection") : juce::String();
}

Area build(const Facts& f)
{
    Area a;
    juce::String idleDetail = join(f.channelLayout);
    if (f.remote)
        idleDetail += join(juce::translate("Remote"));

    switch (f.state) {
    case 1:
        a.dot = 0, a.title = juce::translate("Starting...");
        break;
    case 2:
        if (f.noWifiAddress && !f.remote) {
            a.dot = 2, a.title = juce::translate("No network connection");
        } else {
            a.dot = 1, a.title = juce::translate("Live");
            a.detail = join(f.codecText) + join(f.listenersText);
            a.shortDetail = join(f.listenersText);
        }
        break;
    case 3:
        a.dot = 2, a.title = juce::translate("Reconnecting...");
        break;
    case 4:
        a.dot = 3, a.title = juce::translate("Error");
        a.detail = f.remote ? join(juce::translate("Remote")) : juce::String();
        if (f.errorRelayUnreachable)
            add(a.notices, Error, f.errorText, CheckConnection, juce::translate("Check connection"),
                juce::translate("Can't reach Sonvale Remote"));
        else
            add(a.notices, Error, juce::translate("Error:") + " " + f.errorText, None, {}, juce::translate("Couldn't start streaming"));
        break;
    default:
        a.dot = 0, a.title = juce::translate("Ready"), a.detail = idleDetail;
        break;
    }

    if (f.state == 3) {
        if (f.noInternet)
            add(a.notices, Warning, juce::translate("No internet on this computer. Remote reconnects when it is back."),
                CheckConnection, juce::translate("Check connection"), juce::translate("No internet on this computer"));
        else if (f.relayUnreachable)
            add(a.notices, Error, juce::translate("Can't reach Sonvale Remote. Retrying."), CheckConnection,
                juce::translate("Check connection"), juce::translate("Can't reach Remote. Retrying."));
        else
            add(a.notices, Warning, juce::translate("Reconnecting. Listeners may hear a short gap."), None, {},
                juce::translate("Listeners may hear a gap"));
    }
    if (f.state == 2)
        liveNotices(f, a);

    if (f.state == 0 && f.remote)
        add(a.notices, Info, f.remoteOpusNote, None, {}, {});
    if (f.allowPromptHint && f.state != 4)
        add(a.notices, Info, f.allowPromptText, None, {}, {});
    if (f.state == 0 || f.state == 2)
        add(a.notices, Info, f.aacFallbackNote, None, {}, {});
    if (f.remote && f.updateCopy.isNotEmpty())
        a.notices.push_back({ Error, f.updateCopy, ShowUpdate, {}, true, juce::translate("Update"), juce::translate("Plugin update needed"), {} });
    if (f.state == 0 && f.updateText.isNotEmpty())
        a.notices.push_back({ Info, f.updateText, OpenDownload, {}, false, juce::translate("Download update"), {}, "d440" });
    for (const auto& extra : f.extraNotices)
        if (extra.text.isNotEmpty())
            a.notices.push_back(extra);

    if (!f.dismissed.isEmpty())
        a.notices.erase(std::remove_if(a.notices.begin(), a.notices.end(),
                                       [&](const Notice& n) {
                                           return !n.pinned && f.dismissed.contains(dismissalKey(n), false);
                                       }),
                        a.notices.end());
    sortBySeverity(a.notices);

    if (!a.notices.empty()) {
        const auto& first = a.notices.front();
        a.leadNotice = !(f.state == 2 && first.severity == Info) || first.action != None;
        if (a.leadNotice) {
            a.detail = join(first.shortText.isNotEmpty() ? first.shortText : first.text);
            a.shortDetail = {};
        }
    }

    if (f.banner.present && f.banner.headline.isNotEmpty()) {
        a.banner = f.banner;
        if (a.banner.actionLabel.isEmpty())
            a.banner.actionLabel = juce::translate("Check connection");
    }
    return a;
}

} // namespace sonvale::status
