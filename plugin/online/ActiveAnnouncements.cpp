/*
 * Picks which announcements the view shows and decides when each one counts as seen. The free
 * functions work on a list the caller owns; titleBarItem and find return pointers into that list,
 * valid only while it stays unchanged. SeenTracker moves an id from pending to seen through
 * repeated update calls with the ids on screen, or at once through opened.
 */
#include "plugin/online/ActiveAnnouncements.h"

#include <algorithm>

namespace sonvale::announce {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& id)
{
    return std::find(list.begin(), list.end(), id) != list.end();
}

} // namespace

std::vector<Item> active(const std::vector<Item>& items, const std::vector<std::string>& dismissed, std::int64_t nowMs)
{
    std::vector<Item> kept;
    for (const auto& item : items)
        if (!item.id.empty() && !item.title.empty() && item.endMs > nowMs && (item.severity == 2 || !contains(dismissed, item.id)))
            kept.push_back(item);
    std::stable_sort(kept.begin(), kept.end(), [](const Item& a, const Item& b) { return a.severity > b.severity; });
    return kept;
}

const Item* titleBarItem(const std::vector<Item>& items)
{
    for (const auto& item : items)
        if (item.severity == 0)
            return &item;
    return nullptr;
}

const Item* find(const std::vector<Item>& items, const std::string& id)
{
    for (const auto& item : items)
        if (item.id == id)
            return &item;
    return nullptr;
}

void SeenTracker::update(const std::vector<std::string>& shownIds, std::int64_t nowMs)
{
    // Walks backwards so that an erase does not shift entries still to be visited. An id missing
    // from this report loses its start time and begins again when it reappears.
    for (std::size_t i = pendingIds.size(); i-- > 0;) {
        if (!contains(shownIds, pendingIds[i])) {
            pendingIds.erase(pendingIds.begin() + static_cast<std::ptrdiff_t>(i));
            pendingSince.erase(pendingSince.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (const auto& id : shownIds) {
        if (id.empty() || contains(seenIds, id))
            continue;
        const auto at = std::find(pendingIds.begin(), pendingIds.end(), id);
        if (at == pendingIds.end()) {
            pendingIds.push_back(id);
            pendingSince.push_back(nowMs);
            continue;
        }
        const auto index = static_cast<std::size_t>(at - pendingIds.begin());
        // Pending since 5000, an id stays pending at a report of 5999 and becomes seen at one of
        // 6000.
        if (nowMs - pendingSince[index] > 999) {
            seenIds.push_back(id);
            pendingIds.erase(at);
            pendingSince.erase(pendingSince.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
}

void SeenTracker::opened(const std::string& id)
{
    if (!id.empty() && !contains(seenIds, id))
        seenIds.push_back(id);
}

bool SeenTracker::isPending(const std::string& id) const
{
    return contains(pendingIds, id);
}

} // namespace sonvale::announce
