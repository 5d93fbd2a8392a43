#pragma once
// The rules of the daily version check, as pure functions of text: the
// version form and order, the address, news and skip-list rules, the parse
// of the version endpoint's answer, the cadence, and the dismissed list.
// Remote data that fails a rule yields nothing; nothing here throws.
// Thread: any. No JUCE.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonvale::update {

struct Info {
    std::string version;
    std::string url;
};

struct News {
    std::string id;
    std::string text;
    std::string url; // empty or passing the address rule
};

// Exactly three "."-separated parts of 1 to 6 decimal digits.
bool isValidVersion(const std::string& text);
// -1, 0 or 1, part by part; 0 also when either fails the rule.
int compareVersions(const std::string& a, const std::string& b);
// Begins with the site root (which ends in "/"), at most 512 characters,
// each in 0x21..0x7E and not "\".
bool isValidAddress(const std::string& text);
bool isValidNewsId(const std::string& text);
bool isValidNewsText(const std::string& text);
bool isValidSkipId(const std::string& text);

// The answer's "plugin" entry ("mac_" keys, or "win_" ones).
std::optional<Info> parse(const std::string& body, bool windows);
std::optional<News> parseNews(const std::string& body);
// Absent only when the body is not a JSON object.
std::optional<bool> parseWinNetworkServiceOff(const std::string& body);
std::optional<std::string> parseWinNetworkServiceRemote(const std::string& body);
std::optional<std::string> parseWinNetworkServiceSkipFw(const std::string& body);

// A daily check is due: never checked, the clock went back, or more than
// 86399999 ms passed. isRefreshDue: the same with 59999 ms.
bool isDue(std::int64_t lastMs, std::int64_t nowMs);
bool isRefreshDue(std::int64_t lastMs, std::int64_t nowMs);

// `latest` when both parse, it is newer than `running` and not `dismissed`.
std::string noticeVersion(const std::string& latest, const std::string& running, const std::string& dismissed);

} // namespace sonvale::update

namespace sonvale::announce {

// Moves a non-empty `id` to the end (removing earlier copies) and keeps the
// newest `max` entries when max > 0.
std::vector<std::string> withDismissed(std::vector<std::string> list, const std::string& id, int max);

} // namespace sonvale::announce
