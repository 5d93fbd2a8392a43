#pragma once
// Small outside facts for the notice rules and their words: a refusal summary
// and an announcement.
#include "plugin/online/AnnounceFeed.h"
#include "plugin/relay/ListenerRefused.h"

namespace sonvale::noticefixtures {

inline listenerrefused::Summary summary(int reason, int limit, int total, bool present = true)
{
    listenerrefused::Summary s;
    s.present = present;
    s.reason = reason;
    s.limit = limit;
    s.total = total;
    return s;
}

inline announce::Item item(const char* id, int severity, const char* title)
{
    announce::Item i;
    i.id = id;
    i.severity = severity;
    i.title = title;
    i.body = "Body";
    i.link = "https://example.com/";
    i.linkLabel = "Read";
    i.startMs = 1;
    i.endMs = 2;
    return i;
}

} // namespace sonvale::noticefixtures
