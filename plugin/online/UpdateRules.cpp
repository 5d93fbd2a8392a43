/*
 * Turns the version endpoint's answer into checked values and decides from times and version texts
 * whether to ask again and whether to show a notice. Each parse function reads the whole body
 * itself, so a bad entry found by one does not affect what the others return. A present result has
 * already passed the form rules, and the same rules are public so that a caller can apply them
 * again to stored values.
 */
#include "plugin/online/UpdateRules.h"

#include "plugin/online/OnlineSettings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

namespace sonvale::update {
namespace {

std::optional<std::array<long, 3>> versionParts(const std::string& text)
{
    std::array<long, 3> parts{};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.', start);
        const std::size_t end = i < 2 ? dot : text.size();
        if (end == std::string::npos || (i == 2 && dot != std::string::npos))
            return std::nullopt;
        const std::string part = text.substr(start, end - start);
        // The checks come before std::stol, which throws on empty text and on overflow; six digits
        // at most always fit a long. Leading zeros pass, so "01" reads as 1.
        if (part.empty() || part.size() > 6 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        parts[static_cast<std::size_t>(i)] = std::stol(part);
        start = end + 1;
    }
    return parts;
}

std::optional<nlohmann::json> object(const std::string& body)
{
    // With the last argument false the parser returns a discarded value on bad JSON instead of
    // throwing. An empty body ends up here too.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

} // namespace

bool isValidVersion(const std::string& text)
{
    return versionParts(text).has_value();
}

// Compares numbers, not text: "1.0.9" is below "1.0.22" because 9 < 22. As 0 also stands for an
// unreadable version, a caller that must tell the two apart checks isValidVersion first.
int compareVersions(const std::string& a, const std::string& b)
{
    const auto x = versionParts(a);
    const auto y = versionParts(b);
    if (!x || !y)
        return 0;
    for (std::size_t i = 0; i < 3; ++i)
        if ((*x)[i] != (*y)[i])
            return (*x)[i] < (*y)[i] ? -1 : 1;
    return 0;
}

bool isValidAddress(const std::string& text)
{
    const std::size_t rootLength = std::strlen(online::kSiteRoot);
    if (text.compare(0, rootLength, online::kSiteRoot) != 0 || text.size() > 512)
        return false;
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7e.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e && c != '\\'; });
}

bool isValidNewsId(const std::string& text)
{
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

// Blanks are allowed inside the text but not at either end.
bool isValidNewsText(const std::string& text)
{
    return !text.empty() && text.size() <= 32 && text.front() != ' ' && text.back() != ' ' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The set has no comma, which lets the skip list be joined with commas and split again without
// escaping.
bool isValidSkipId(const std::string& text)
{
    return !text.empty() && text.size() <= 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The platform's own version key, when present, wins over the shared one: "version" 1.0.22 with
// "mac_version" 1.0.23 gives 1.0.23 when `windows` is false. The shared key must still be a
// string, but its form is then not checked. An own version that is no string rejects the whole
// entry and does not fall back.
std::optional<Info> parse(const std::string& body, bool windows)
{
    const auto root = object(body);
    if (!root)
        return std::nullopt;
    const auto plugin = root->find("plugin");
    if (plugin == root->end() || !plugin->is_object())
        return std::nullopt;
    const auto version = plugin->find("version");
    const auto url = plugin->find(windows ? "win_url" : "mac_url");
    if (version == plugin->end() || !version->is_string() || url == plugin->end() || !url->is_string())
        return std::nullopt;
    std::string chosen = version->get<std::string>();
    if (const auto own = plugin->find(windows ? "win_version" : "mac_version"); own != plugin->end()) {
        if (!own->is_string())
            return std::nullopt;
        chosen = own->get<std::string>();
    }
    Info info{chosen, url->get<std::string>()};
    if (!isValidVersion(info.version) || !isValidAddress(info.url))
        return std::nullopt;
    return info;
}

std::optional<News> parseNews(const std::string& body)
{
    const auto root = object(body);
    if (!root)
        return std::nullopt;
    const auto news = root->find("news");
    if (news == root->end() || !news->is_object())
        return std::nullopt;
    const auto id = news->find("id");
    const auto text = news->find("text");
    if (id == news->end() || !id->is_string() || text == news->end() || !text->is_string())
        return std::nullopt;
    News item{id->get<std::string>(), text->get<std::string>(), {}};
    // A missing address and an empty one mean the same, news without a link; an address that
    // breaks the rule drops the whole item.
    if (const auto url = news->find("url"); url != news->end()) {
        if (!url->is_string())
            return std::nullopt;
        item.url = url->get<std::string>();
    }
    if (!isValidNewsId(item.id) || !isValidNewsText(item.text) || (!item.url.empty() && !isValidAddress(item.url)))
        return std::nullopt;
    return item;
}

std::optional<bool> parseWinNetworkServiceOff(const std::string& body)
{
    const auto root = object(body);
    if (!root)
        return std::nullopt;
    const auto v = root->find("win_network_service");
    // Only the exact string "off" gives true; a missing key, another type or another spelling
    // gives false.
    return v != root->end() && v->is_string() && v->get<std::string>() == "off";
}

std::optional<std::string> parseWinNetworkServiceRemote(const std::string& body)
{
    const auto root = object(body);
    if (!root)
        return std::nullopt;
    const auto v = root->find("win_network_service_remote");
    if (v == root->end() || !v->is_string())
        return std::string();
    const std::string mode = v->get<std::string>();
    // An unknown mode becomes the empty string, the same result as a missing key.
    return mode == "off" || mode == "fallback" || mode == "always" ? mode : std::string();
}

std::optional<std::string> parseWinNetworkServiceSkipFw(const std::string& body)
{
    const auto root = object(body);
    if (!root)
        return std::nullopt;
    const auto v = root->find("win_network_service_skip_fw");
    std::vector<std::string> ids;
    if (v != root->end() && v->is_array()) {
        for (const auto& element : *v) {
            // The limit counts accepted ids, so rejected and repeated ones use up no place:
            // ["a1","A1","a1","b2"] gives "a1,b2".
            if (ids.size() >= 16)
                break;
            if (!element.is_string())
                continue;
            const std::string id = element.get<std::string>();
            if (isValidSkipId(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
        }
    }
    std::string joined;
    for (const auto& id : ids)
        joined += (joined.empty() ? "" : ",") + id;
    return joined;
}

// Without the test for a clock set back, a stamp in the future would block checks until the clock
// caught up. The first two tests also keep the subtraction from overflowing. A difference of
// exactly 86400000 is due.
bool isDue(std::int64_t lastMs, std::int64_t nowMs)
{
    return lastMs <= 0 || nowMs < lastMs || nowMs - lastMs > 86399999;
}

bool isRefreshDue(std::int64_t lastMs, std::int64_t nowMs)
{
    return lastMs <= 0 || nowMs < lastMs || nowMs - lastMs > 59999;
}

// Dismissing hides one version only: with 1.0.22 dismissed and 1.0.21 running, 1.0.22 gives
// nothing but 1.0.23 is returned.
std::string noticeVersion(const std::string& latest, const std::string& running, const std::string& dismissed)
{
    if (!isValidVersion(latest) || !isValidVersion(running) || compareVersions(latest, running) <= 0 || latest == dismissed)
        return {};
    return latest;
}

} // namespace sonvale::update

namespace sonvale::announce {

// With a, b, c in the list, dismissing a at a maximum of 2 gives b, c, a and then c, a: the front
// is the oldest and goes first. An empty id returns the list as it came, not even shortened.
std::vector<std::string> withDismissed(std::vector<std::string> list, const std::string& id, int max)
{
    if (id.empty())
        return list;
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    list.push_back(id);
    if (max > 0 && list.size() > static_cast<std::size_t>(max))
        list.erase(list.begin(), list.end() - max);
    return list;
}

} // namespace sonvale::announce
