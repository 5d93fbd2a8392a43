/*
 * Turns announcement items into status notices, keeping list order. Severity 2 gives a pinned
 * Error, severity 1 an unpinned Warning, and other values are skipped.
 */
#include "plugin/uirules/AnnouncementRules.h"

namespace sonvale::uirules {

std::vector<AnnouncementNotice> announcementNotices(const std::vector<announce::Item>& items)
{
    std::vector<AnnouncementNotice> notices;
    for (const auto& item : items) {
        if (item.severity != 1 && item.severity != 2)
            continue;
        const bool critical = item.severity == 2;
        notices.push_back({ critical ? Severity::Error : Severity::Warning, critical, item.title, item.id });
    }
    return notices;
}

} // namespace sonvale::uirules
