#pragma once
// The important and critical announcements as status notices: which ones,
// how severe and whether pinned is uirules::announcementNotices; here each
// gets its "Details" action, which opens the announcement's sheet.
// Thread: message (translates).
#include "plugin/online/AnnounceFeed.h"
#include "plugin/uitext/StatusModel.h"

#include <vector>

namespace sonvale::announce {

// One notice per item of severity 1 or 2, in list order.
[[nodiscard]] std::vector<status::Notice> statusNotices(const std::vector<Item>& items);

} // namespace sonvale::announce
