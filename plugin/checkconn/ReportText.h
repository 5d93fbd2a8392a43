#pragma once
// The plain-text report "Copy report" puts on the clipboard for support:
// the host facts, the mode's facts, the report's (translated) result and
// rows, recent events and the popup's extra lines. Its labels and fixed
// values are English whatever the UI language. Every "label: value" line
// stays one line: line breaks inside a fact print as spaces, so no fact (a
// relay's error text, a phone's reason) can forge lines of the report. The
// report is pasted into terminals: control bytes anywhere in it (a stream or
// interface name, an event) print as the log prints them, "\x1B", and so do
// bytes that are not UTF-8 and the bidi controls; readable names in any
// script stay as they are.
// Thread: any (pure; formatStamp reads the local time zone).
#include "plugin/checkconn/CheckRecords.h"

#include <cstdint>
#include <string>

namespace sonvale::checkconn {

std::string reportText(const Inputs& in, const Report& report, const HostFacts& facts);

// "%Y-%m-%d %H:%M:%S" in local time for ms since 1970; empty for 0 or less
// or a time the calendar cannot hold.
std::string formatStamp(std::int64_t ms);

} // namespace sonvale::checkconn
