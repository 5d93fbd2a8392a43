#include "plugin/uitext/AnnouncementNotices.h"

#include "plugin/uitext/TextFormat.h"

namespace sonvale::announce {

std::vector<status::Notice> statusNotices(const std::vector<Item>& items)
{
    std::vector<status::Notice> notices;
    for (const auto& item : items) {
        if (item.severity != 1 && item.severity != 2)
            continue;
        const bool critical = item.severity == 2;
        status::Notice n;
        n.severity = critical ? status::Error : status::Warning;
        n.text = uifmt::fromUtf8(item.title);
        n.action = status::ShowAnnouncement;
        n.announcementId = uifmt::fromUtf8(item.id);
        n.pinned = critical;
        n.actionLabel = juce::translate("Details");
        notices.push_back(std::move(n));
    }
    return notices;
}

} // namespace sonvale::announce
