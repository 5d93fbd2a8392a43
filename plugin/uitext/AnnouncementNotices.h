#pragma once
// The important and critical announcements as status notices: each opens its
// announcement's sheet through a "Details" action; a critical one is pinned,
// so it cannot be dismissed. Info items stay in the title bar and give none.
// Thread: message (translates).
#include "plugin/online/AnnounceFeed.h"
#include "plugin/uitext/StatusModel.h"

#include <vector>

namespace sonvale::announce {

// One notice per item of severity 1 or 2, in list order.
[[nodiscard]] std::vector<status::Notice> statusNotices(const std::vector<Item>& items);

} // namespace sonvale::announce
