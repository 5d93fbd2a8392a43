/*
 * Turns the announcements that the rule selects into status notices, in the rule's order, with the
 * texts converted from UTF-8.
 */
#include "plugin/uitext/AnnouncementNotices.h"

#include "plugin/uirules/AnnouncementRules.h"
#include "plugin/uitext/TextFormat.h"

namespace sonvale::announce {

std::vector<status::Notice> statusNotices(const std::vector<Item>& items)
{
    std::vector<status::Notice> notices;
    for (const auto& rule : uirules::announcementNotices(items)) {
        status::Notice n;
        // Two-way on purpose: whatever is not Error becomes Warning, so no notice leaves here as
        // Info.
        n.severity = rule.severity == uirules::Severity::Error ? status::Error : status::Warning;
        n.text = uifmt::fromUtf8(rule.title);
        n.action = status::ShowAnnouncement;
        n.announcementId = uifmt::fromUtf8(rule.id);
        n.pinned = rule.pinned;
        n.actionLabel = juce::translate("Details");
        notices.push_back(std::move(n));
    }
    return notices;
}

} // namespace sonvale::announce
