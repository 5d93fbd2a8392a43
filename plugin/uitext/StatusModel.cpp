/*
 * Turns one snapshot of facts into the area that the status line and notices list show. The
 * uirules functions decide with enums and UTF-8 strings; the code here converts the facts for
 * them, words the chosen messages in the installed language and converts the result back. build()
 * runs the steps in a fixed order: plan, wording, arrangement, then the copy into the Area.
 * Nothing is kept between calls except the constant separator.
 */
#include "plugin/uitext/StatusModel.h"

#include "plugin/uitext/TextFormat.h"
#include "plugin/uirules/StatusRules.h"

namespace sonvale::status {
namespace {

using uirules::NoticeMessage;

const juce::String kJoin { " | " }; // the status line's separator

// The separator goes in front of a piece, and an empty piece adds nothing, so callers can append
// without checking: "A", "" and "B" give " | A | B".
juce::String join(const juce::String& piece) { return piece.isEmpty() ? juce::String() : kJoin + piece; }

std::string utf8(const juce::String& text) { return text.toStdString(); }

// Severity and action cross over by number, so the enum values in StatusModel.h must stay equal to
// those in uirules; a changed value would still compile and show the wrong action or severity.
uirules::StatusNotice toRule(const Notice& n)
{
    uirules::StatusNotice r;
    r.severity = static_cast<uirules::Severity>(n.severity);
    r.action = static_cast<uirules::NoticeAction>(n.action);
    r.text = utf8(n.text);
    r.shortText = utf8(n.shortText);
    r.actionLabel = utf8(n.actionLabel);
    r.announcementId = utf8(n.announcementId);
    r.key = utf8(n.key);
    r.pinned = n.pinned;
    return r;
}

// The values are matched to Notice's fields by position. Five of them are strings, so reordering
// the fields there without changing this list can compile and mix up the texts. The rule's message
// and argument are not carried over, so the wording must be done before this call.
Notice fromRule(const uirules::StatusNotice& r)
{
    return { static_cast<Severity>(r.severity), uifmt::fromUtf8(r.text), static_cast<Action>(r.action),
             uifmt::fromUtf8(r.announcementId), r.pinned, uifmt::fromUtf8(r.actionLabel), uifmt::fromUtf8(r.shortText),
             uifmt::fromUtf8(r.key) };
}

uirules::StatusGiven givenOf(const Facts& f)
{
    uirules::StatusGiven r;
    // The rule learns only whether the banner is there and has a headline and a label; the words
    // themselves stay in Facts until build() copies them.
    r.banner = { f.banner.present, f.banner.headline.isNotEmpty(), f.banner.actionLabel.isNotEmpty() };
    for (const auto& extra : f.extraNotices)
        r.extraNotices.push_back(toRule(extra));
    return r;
}

juce::String titleText(uirules::StatusTitle title)
{
    using enum uirules::StatusTitle;
    switch (title) {
    case Starting: return juce::translate("Starting...");
    case Live: return juce::translate("Live");
    case NoNetworkConnection: return juce::translate("No network connection");
    case Reconnecting: return juce::translate("Reconnecting...");
    case Error: return juce::translate("Error");
    // Shares the return below the switch, so a value outside the enum also reads "Ready".
    case Ready: break;
    }
    return juce::translate("Ready");
}

// The three texts of a notice that depend on its message. An empty actionLabel means no visible
// label, an empty shortText that the full text stands in.
struct Words {
    juce::String text;
    juce::String shortText;
    juce::String actionLabel;
};

// The rule's own sentences; Given keeps the facts' words.
Words wordsFor(NoticeMessage message, const juce::String& argument)
{
    const auto check = juce::translate("Check connection");
    switch (message) {
    case NoticeMessage::Given: break;
    case NoticeMessage::NoWifiAddress:
        return { juce::translate("No Wi-Fi address found. Connect this computer to Wi-Fi or Ethernet, then try again."),
                 juce::translate("Connect to Wi-Fi or Ethernet"), check };
    case NoticeMessage::CodeUnconfirmed:
        return { juce::translate("The share code isn't confirmed yet. Listeners may not be able to join."),
                 juce::translate("Share code not confirmed"), check };
    case NoticeMessage::BouncePaused:
        return { juce::translate("Offline bounce: stream paused until the bounce ends."),
                 juce::translate("Stream paused for the bounce"), {} };
    case NoticeMessage::CodeFailed:
        return { juce::translate("Couldn't get a code for this stream. Stop and start again."),
                 juce::translate("Couldn't get a code"), {} };
    case NoticeMessage::ListenersDropping:
        return { juce::translate("Listeners keep dropping."), juce::translate("Listeners keep dropping"), check };
    case NoticeMessage::ServiceNotResponding:
        return { juce::translate("Sonvale Connect is not responding. Wi-Fi works without it, but Windows Firewall may block phones."),
                 juce::translate("Sonvale Connect not responding"), {} };
    case NoticeMessage::ServiceNotAllowed:
        return { juce::translate("Windows did not let Sonvale Connect start. Run the Sonvale installer again. Wi-Fi works without "
                                 "it, but Windows Firewall may block phones."),
                 juce::translate("Sonvale Connect can't start"), check };
    case NoticeMessage::ServiceNeedsUpdate:
        return { juce::translate("Sonvale Connect needs an update. Run the Sonvale installer again. Wi-Fi works without it, but "
                                 "Windows Firewall may block phones."),
                 juce::translate("Sonvale Connect needs an update"), check };
    case NoticeMessage::ServiceBlocked:
        return { juce::translate("Windows Firewall is blocking Sonvale Connect. Wi-Fi is using your DAW's connection instead."),
                 juce::translate("Sonvale Connect blocked"), {} };
    case NoticeMessage::PhoneUnreachable:
        return { juce::translate("A phone tried to connect over Wi-Fi and couldn't reach this computer."),
                 juce::translate("A phone couldn't connect"), check };
    case NoticeMessage::FirewallBlocking:
        return { juce::translate("Phones cannot reach this computer yet. Open Windows Firewall, allow your DAW on your network, then "
                                 "try again."),
                 juce::translate("Phones can't reach this computer"), check };
    case NoticeMessage::NoInternet:
        return { juce::translate("No internet on this computer. Remote reconnects when it is back."),
                 juce::translate("No internet on this computer"), check };
    case NoticeMessage::RelayUnreachable:
        return { juce::translate("Can't reach Sonvale Remote. Retrying."), juce::translate("Can't reach Remote. Retrying."), check };
    case NoticeMessage::ReconnectGap:
        return { juce::translate("Reconnecting. Listeners may hear a short gap."), juce::translate("Listeners may hear a gap"), {} };
    // The argument is already a whole translated sentence, so it is used as it comes; only the
    // short text and the label are looked up here.
    case NoticeMessage::RelayError:
        return { argument, juce::translate("Can't reach Sonvale Remote"), check };
    // Only the prefix is translated; the argument follows it after a space, as in "Error: port in
    // use".
    case NoticeMessage::StartError:
        return { juce::translate("Error:") + " " + argument, juce::translate("Couldn't start streaming"), {} };
    case NoticeMessage::UpdateRequired:
        return { argument, juce::translate("Plugin update needed"), juce::translate("Update") };
    case NoticeMessage::UpdateReady:
        return { argument, {}, juce::translate("Download update") };
    }
    return {};
}

// Notices marked Given must be skipped: wordsFor returns three empty texts for them, which would
// wipe out the words they arrived with.
void putIntoWords(uirules::StatusNotice& n)
{
    if (n.message == NoticeMessage::Given)
        return;
    const auto words = wordsFor(n.message, uifmt::fromUtf8(n.argument));
    n.text = utf8(words.text);
    n.shortText = utf8(words.shortText);
    n.actionLabel = utf8(words.actionLabel);
}

// A piece flagged remoteWord shows the translated word "Remote" and its own text is ignored; other
// pieces show their text as it is.
juce::String detailText(const std::vector<uirules::DetailPiece>& pieces)
{
    juce::String out;
    for (const auto& p : pieces)
        out += join(p.remoteWord ? juce::translate("Remote") : uifmt::fromUtf8(p.text));
    return out;
}

} // namespace

// Falls back on the text when there is neither an id nor a key, so such a key changes with the
// language the notice is worded in.
juce::String dismissalKey(const Notice& n)
{
    return uifmt::fromUtf8(uirules::dismissalKey(static_cast<uirules::NoticeAction>(n.action), utf8(n.announcementId),
                                                 utf8(n.key), utf8(n.text)));
}

// Sorts the status notices directly, without converting them. The uirules:: qualifier is needed:
// without it the call would find this function and recurse.
void sortBySeverity(std::vector<Notice>& notices) { uirules::sortBySeverity(notices); }

juce::String Area::actionLabel() const
{
    // A present banner settles the label even when its own is empty; neither the notices nor the
    // firewall hint are then asked.
    if (banner.present)
        return banner.actionLabel;
    if (leadNotice) {
        if (!notices.empty() && notices.front().action != None && notices.front().actionLabel.isNotEmpty())
            return notices.front().actionLabel;
        // The hint steps in only when the leading notice has no action of its own. If that notice
        // has an action but an empty label, the result is empty even with firewallHint set, so the
        // button does not name a different action.
        if (firewallHint && (notices.empty() || notices.front().action == None))
            return juce::translate("Check connection");
        return {};
    }
    return firewallHint ? juce::translate("Check connection") : juce::String();
}

Area build(const Facts& f)
{
    // Facts derives from the rule's StatusFacts, so f itself serves as the facts; givenOf adds
    // what the rule may know of the banner and the extra notices.
    auto plan = uirules::planStatus(f, givenOf(f));
    // Wording comes before arrangeNotices because a dismissal key may be "t:" plus the text, and
    // the rule's own messages get their text only here.
    for (auto& n : plan.notices)
        putIntoWords(n);
    std::vector<std::string> dismissed;
    for (const auto& key : f.dismissed)
        dismissed.push_back(utf8(key));
    const auto lead = uirules::arrangeNotices(plan.notices, dismissed, f.state);

    Area a;
    a.dot = plan.dot;
    a.title = titleText(plan.title);
    a.detail = detailText(plan.detail);
    a.shortDetail = detailText(plan.shortDetail);
    // Copied only after arrangeNotices has been given the list, so the area shows the notices as
    // that call leaves them.
    for (const auto& n : plan.notices)
        a.notices.push_back(fromRule(n));
    a.firewallHint = plan.firewallHint;
    a.leadNotice = lead.has_value();
    // A leading notice replaces the planned detail instead of joining it, and the short detail is
    // cleared so that narrow space does not show the planned one.
    if (lead) {
        a.detail = join(uifmt::fromUtf8(*lead));
        a.shortDetail = {};
    }
    // With None the area keeps its default banner, whose present flag is false, and actionLabel()
    // goes on to the notices.
    if (plan.banner != uirules::BannerShown::None) {
        a.banner = f.banner;
        if (plan.banner == uirules::BannerShown::WithCheckConnection)
            a.banner.actionLabel = juce::translate("Check connection");
    }
    return a;
}

} // namespace sonvale::status
