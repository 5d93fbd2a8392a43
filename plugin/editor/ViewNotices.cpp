// The view's title-bar notice line, its notices list and the announcement
// sheet.
#include "plugin/editor/SonvaleView.h"

#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/VersionCheck.h"
#include "plugin/product/ProductSettings.h"
#include "plugin/sheets/AnnouncementSheet.h"
#include "plugin/uikit/StatusArea.h"
#include "plugin/uitext/TextFormat.h"

namespace {

// Links of the maker's own site only: the bare host or its www name.
bool isSiteLink(const std::string& link)
{
    // The slash after the host is part of the prefix, so a longer host name that merely begins
    // with the site's name does not match. Plain http does not match either.
    const std::string host = sonvale::product::kSiteHost;
    return link.rfind("https://" + host + "/", 0) == 0 || link.rfind("https://www." + host + "/", 0) == 0;
}

// Compares in order, so the same notices in a different order count as a change. The size check
// comes first because the loop indexes both vectors.
bool sameNotices(const std::vector<sonvale::status::Notice>& a, const std::vector<sonvale::status::Notice>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].severity != b[i].severity || a[i].text != b[i].text || a[i].action != b[i].action)
            return false;
    return true;
}

} // namespace

void SonvaleView::refreshAnnouncementItems()
{
    announcementItems = sonvale::announce::fetch::items(2);
}

// Filters the stored items on each call against the dismissed ids and the current time, so a
// dismissal takes effect at the next call without fetching again.
std::vector<sonvale::announce::Item> SonvaleView::activeAnnouncements() const
{
    if (announcementItems.empty())
        return {};
    return sonvale::announce::active(announcementItems, sonvale::update::dismissedAnnouncements(),
                                     juce::Time::currentTimeMillis());
}

// Picks one message for the title-bar line by rank: an available update, then an announcement,
// then news. A lower rank is looked up only when the higher ones are absent.
void SonvaleView::refreshUpdateNotice()
{
    const auto update = sonvale::update::available();
    const auto items = activeAnnouncements();
    // Points into items, so that vector must stay alive and unchanged while title is used.
    const sonvale::announce::Item* title = update.has_value() ? nullptr : sonvale::announce::titleBarItem(items);
    std::optional<sonvale::update::News> news;
    if (!update.has_value() && title == nullptr)
        news = sonvale::update::newsAvailable();

    // All five fields are rewritten on each refresh, so the ones belonging to a message that lost
    // or vanished become empty. trackAnnouncementsSeen relies on this for titleAnnouncementId.
    updateDownloadAddress = update ? sonvale::uifmt::fromUtf8(update->url) : juce::String();
    updateVersion = update ? sonvale::uifmt::fromUtf8(update->version) : juce::String();
    titleAnnouncementId = title != nullptr ? sonvale::uifmt::fromUtf8(title->id) : juce::String();
    newsId = news ? sonvale::uifmt::fromUtf8(news->id) : juce::String();
    newsAddress = news ? sonvale::uifmt::fromUtf8(news->url) : juce::String();

    juce::String text, tooltip;
    if (update) {
        text = juce::translate("Update available: {version}").replace("{version}", updateVersion);
        tooltip = juce::translate("Open the Sonvale download page");
    } else if (title != nullptr) {
        text = sonvale::uifmt::fromUtf8(title->title);
    } else if (news) {
        text = sonvale::uifmt::fromUtf8(news->text);
    }
    noticeLine.setTooltip(tooltip);
    const bool shown = update.has_value() || title != nullptr || news.has_value();
    noticeLine.setVisible(shown);
    noticeDismiss.setVisible(shown);
    // Restarting only on changed text keeps repeated refreshes from starting the line over.
    if (text != noticeLine.getButtonText()) {
        noticeLine.setButtonText(text);
        noticeLine.restart();
    }
    // Skipped while the view has no width yet, as there is nothing to lay out.
    if (getWidth() > 0)
        resized();
}

// Reports which announcements are on screen now. A hidden or minimised window yields an empty
// list, and that is passed on too, so the tracker learns that nothing is visible.
void SonvaleView::trackAnnouncementsSeen()
{
    std::vector<std::string> shown;
    auto* peer = getPeer();
    if (peer != nullptr && isShowing() && !peer->isMinimised()) {
        if (titleAnnouncementId.isNotEmpty())
            shown.push_back(titleAnnouncementId.toStdString());
        const auto& area = statusArea.getArea();
        // A status banner rules out the notices, and only the front notice is considered, and then
        // only if it is an unpinned announcement.
        if (!area.banner.present && !area.notices.empty()) {
            const auto& first = area.notices.front();
            if (first.action == sonvale::status::ShowAnnouncement && !first.pinned)
                shown.push_back(first.announcementId.toStdString());
        }
    }
    seenTracker.update(shown, static_cast<std::int64_t>(juce::Time::getMillisecondCounter()));
}

void SonvaleView::showAnnouncement(const juce::String& id, bool fromTitleBar)
{
    const auto items = activeAnnouncements();
    const auto* found = sonvale::announce::find(items, id.toStdString());
    // The announcement may have been dismissed or run out since the click target was built; then
    // no sheet opens.
    if (found == nullptr)
        return;
    const sonvale::announce::Item item = *found;
    const bool critical = item.severity == 2;

    sonvale::ui::AnnouncementSheet::Spec spec;
    using Severity = sonvale::ui::AnnouncementSheet::Spec::Severity;
    spec.severity = item.severity == 2 ? Severity::Critical : item.severity == 1 ? Severity::Important : Severity::Plain;
    spec.title = sonvale::uifmt::fromUtf8(item.title);
    spec.body = sonvale::uifmt::fromUtf8(item.body);
    if (isSiteLink(item.link))
        spec.linkLabel = sonvale::uifmt::fromUtf8(item.linkLabel);
    // The start time is in milliseconds, the formatter takes seconds.
    spec.footnote = sonvale::uifmt::formatDate(item.startMs / 1000, {});
    if (!critical)
        seenTracker.opened(item.id);

    const auto area = statusArea.getBounds();
    auto sheetContent = std::make_unique<sonvale::ui::AnnouncementSheet>(spec, area.getWidth());
    auto* announcement = sheetContent.get();
    // The height is measured at the status area's width, the same width the overlay and box use
    // below.
    const int S = announcement->preferredHeight();
    juce::Component::SafePointer<SonvaleView> self(this);
    const std::string link = item.link;
    announcement->onLink = [self, link] {
        sonvale::platform::openUrl(link, sonvale::product::linkPolicy());
        if (self != nullptr)
            self->closeSheet();
    };
    // The dismissal is stored even if the view is gone. It comes before refreshUpdateNotice, so
    // the refresh no longer picks this announcement for the title bar.
    announcement->onClose = [self, critical, itemId = item.id] {
        // Closing an announcement that is not critical dismisses it for good.
        if (!critical)
            sonvale::update::dismissAnnouncement(itemId);
        if (self != nullptr) {
            self->closeSheet();
            self->refreshUpdateNotice();
        }
    };
    auto overlay = std::make_unique<sonvale::ui::SheetOverlay>(std::move(sheetContent), area.getWidth(), S);
    // Calls a copy of onClose, because closing the sheet can destroy the announcement and the
    // function stored in it while that function is still running.
    overlay->onDismiss = [announcement] {
        if (auto close = announcement->onClose)
            close();
    };
    overlay->onReturn = [announcement] { announcement->link(); };
    juce::Rectangle<int> box;
    // Opened from the title bar, the sheet hangs 4 px below the notice line at full height.
    // Otherwise it sits above the status area, limited to the room there: with the area at y 200
    // and a height of 300, h is min(184, 300) = 184 and the top is 200 - 184 - 4 = 12.
    if (fromTitleBar) {
        box = { area.getX(), noticeLine.getBottom() + 4, area.getWidth(), S };
    } else {
        const int h = std::min(std::max(area.getY(), 16) - 16, S);
        box = { area.getX(), area.getY() - h - 4, area.getWidth(), h };
    }
    auto* shownOverlay = overlay.get();
    showSheet(std::move(overlay));
    shownOverlay->setAnchoredBox(box);
}

void SonvaleView::showNoticesList()
{
    // A copy, so the list is built from a fixed set even if the status area is rebuilt.
    const auto notices = statusArea.getArea().notices;
    if (notices.empty())
        return;
    const auto area = statusArea.getBounds();
    auto list = std::make_unique<sonvale::ui::NoticesList>();
    list->setComponentID("noticesList");
    list->setNotices(notices, area.getWidth());
    const int L = list->getHeight();
    juce::Component::SafePointer<SonvaleView> self(this);
    list->onNoticeClicked = [self](const sonvale::status::Notice& n) {
        if (self == nullptr)
            return;
        self->closeSheet();
        juce::MessageManager::callAsync([self, n] {
            if (self != nullptr)
                self->onStatusAction(n);
        });
    };
    // Deferred because dismissNotice ends in syncNoticesList, which can refill or close this very
    // list while its click is still being handled.
    list->onDismissNotice = [self](const sonvale::status::Notice& n) {
        juce::MessageManager::callAsync([self, n] {
            if (self != nullptr)
                self->dismissNotice(n);
        });
    };
    auto overlay = std::make_unique<sonvale::ui::SheetOverlay>(std::move(list), area.getWidth(), L);
    overlay->onDismiss = [self] {
        if (self != nullptr)
            self->closeSheet();
    };
    // The outer max keeps the height from going negative when the status area is less than 16 px
    // from the top.
    const int h = std::min(std::max(area.getY(), 16) - 16, L);
    auto* shownOverlay = overlay.get();
    showSheet(std::move(overlay));
    shownOverlay->setAnchoredBox({ area.getX(), area.getY() - h - 4, area.getWidth(), h });
}

// Announcements are dismissed in the update store, other notices by key in the view's own list;
// pinned ones stay. The status area must be rebuilt before syncNoticesList, which reads its
// notices from there.
void SonvaleView::dismissNotice(const sonvale::status::Notice& notice)
{
    if (notice.pinned)
        return;
    if (notice.action == sonvale::status::ShowAnnouncement) {
        sonvale::update::dismissAnnouncement(notice.announcementId.toStdString());
    } else {
        dismissedNoticeKeys.addIfNotAlreadyThere(sonvale::status::dismissalKey(notice));
    }
    statusArea.setArea(sonvale::status::build(statusFacts()));
    refreshUpdateNotice();
    syncNoticesList();
}

// Brings an open notices list in line with the status area. The cast gives null for any other
// sheet, so calling this at any time is harmless to them.
void SonvaleView::syncNoticesList()
{
    auto* list = currentSheet() != nullptr ? dynamic_cast<sonvale::ui::NoticesList*>(currentSheet()->getContent()) : nullptr;
    if (list == nullptr)
        return;
    const auto& notices = statusArea.getArea().notices;
    if (notices.empty()) {
        closeSheet();
        return;
    }
    const auto area = statusArea.getBounds();
    // For an area at y 150 and a list needing 90 px, h is min(134, 90) = 90 and the top is 56,
    // leaving the 4 px gap above the area.
    const int h = std::min(std::max(area.getY(), 16) - 16, sonvale::ui::NoticesList::heightFor(notices, area.getWidth()));
    const juce::Rectangle<int> box { area.getX(), area.getY() - h - 4, area.getWidth(), h };
    // Unchanged notices are not set again; the box is then moved only if the layout shifted it.
    if (!sameNotices(notices, list->shownNotices())) {
        list->setNotices(notices, area.getWidth());
        currentSheet()->setAnchoredBox(box);
    } else if (currentSheet()->boxBounds() != box) {
        currentSheet()->setAnchoredBox(box);
    }
}
