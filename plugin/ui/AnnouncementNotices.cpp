/*
 * Turns announcement items into status notices, keeping their order and leaving out those whose
 * severity has no notice form.
 */
#include "plugin/ui/AnnouncementNotices.h"

namespace sonvale::announce {
namespace {

juce::String str(const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); }

} // namespace

std::vector<status::Notice> statusNotices(const std::vector<Item>& items)
{
    std::vector<status::Notice> notices;
    for (const auto& item : items) {
        // Severity 2 becomes a pinned Error and 1 an unpinned Warning; any other value, such as 0
        // or 3, gives no notice.
        if (item.severity != 1 && item.severity != 2)
            continue;
        const bool critical = item.severity == 2;
        status::Notice n;
        n.severity = critical ? status::Error : status::Warning;
        n.text = str(item.title);
        n.action = status::ShowAnnouncement;
        n.announcementId = str(item.id);
        n.pinned = critical;
        n.actionLabel = juce::translate("Details");
        notices.push_back(std::move(n));
    }
    return notices;
}

} // namespace sonvale::announce
