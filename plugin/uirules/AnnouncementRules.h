#pragma once
// Which announcements become status notices: important and critical ones,
// each opening its announcement's sheet; a critical one is an error and
// pinned, so it cannot be dismissed. Info items stay in the title bar and give
// none.
// Thread: any.
#include "plugin/online/AnnounceFeed.h"
#include "plugin/uirules/StatusRules.h"

#include <string>
#include <vector>

namespace sonvale::uirules {

struct AnnouncementNotice {
    Severity severity = Severity::Warning; // important: Warning, critical: Error
    bool pinned = false;
    std::string title; // UTF-8, the notice's text
    std::string id;    // the announcement's id, its dismissal key and sheet

    bool operator==(const AnnouncementNotice&) const = default;
};

// One notice per item of severity 1 or 2, in list order.
[[nodiscard]] std::vector<AnnouncementNotice> announcementNotices(const std::vector<announce::Item>& items);

} // namespace sonvale::uirules
