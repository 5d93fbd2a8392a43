#pragma once
// The relay's "lan_unreachable": a phone that could not reach the stream's
// LAN address. And the plug-in's request to let phones retry it.
// Thread: any; pure.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace sonvale::lanreport {

struct Report {
    std::string code;      // six ASCII digits
    int reason = 0;        // 0 "timeout", 1 "refused", 2 "closed"
    std::string pathHint;  // printable ASCII only, at most 24 characters
    std::string client;    // "ios", "android", "web", "clip" or "other"
    std::int64_t ts = 0;
};

// Nothing when the report is refused (wrong type, code or reason). Throws
// relaymsg::FieldTypeError when "code", "reason" or "client" is present with
// another JSON type than a string: that aborts the message without the log
// line of a refused report.
std::optional<Report> parse(const nlohmann::json& message);

// True for a "lan_retry" about `code` (not empty). Never throws.
bool isRetryFor(const nlohmann::json& message, const std::string& code);

// {"code":...,"type":"lan_retry_request"}; nothing unless the code is six ASCII digits.
std::optional<std::string> retryRequestFrame(const std::string& code);

} // namespace sonvale::lanreport
