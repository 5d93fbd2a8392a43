#pragma once
// What the view does with the selected announcements: which are still
// active and not dismissed, which one goes in the title bar, finding one by
// id, and the tracker that decides when the user has seen one (1000 ms on
// screen across consecutive reports, or its sheet opened).
// Thread: the caller's (the view's message thread). No JUCE.
#include "plugin/online/AnnounceFeed.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sonvale::announce {

// Items with an id and a title, ending after `nowMs`, critical or not
// dismissed; stable-sorted by severity, highest first.
std::vector<Item> active(const std::vector<Item>& items, const std::vector<std::string>& dismissed, std::int64_t nowMs);
// The first info item, or null.
const Item* titleBarItem(const std::vector<Item>& items);
const Item* find(const std::vector<Item>& items, const std::string& id);

class SeenTracker {
public:
    // The ids on screen now; `nowMs` is the caller's millisecond counter.
    void update(const std::vector<std::string>& shownIds, std::int64_t nowMs);
    void opened(const std::string& id);
    const std::vector<std::string>& seen() const { return seenIds; }
    bool isPending(const std::string& id) const;

private:
    std::vector<std::string> seenIds;
    std::vector<std::string> pendingIds;
    std::vector<std::int64_t> pendingSince; // parallel to pendingIds
};

} // namespace sonvale::announce
