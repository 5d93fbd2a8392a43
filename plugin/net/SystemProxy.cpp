// The HTTPS proxy for a host: system setting first, then the environment,
// then the bypass rules. Every piece here is a pure text rule except
// forHttps, which reads the store and the environment.
#include "plugin/net/SystemProxy.h"

#include "platform/SystemProxyStore.h"

#include <algorithm>
#include <cstdlib>

namespace sonvale::sysproxy {

namespace {

// A system string value the way the store hands it over: a value that would
// not fit a 1024-byte buffer (with its terminator) reads as empty.
constexpr std::size_t kSystemTextBytes = 1024;

// A missing value and one of 1024 bytes or more both come back empty, so callers test only for
// empty text; 1023 bytes is the longest that passes.
std::string systemText(const std::optional<std::string>& value)
{
    if (!value || value->size() >= kSystemTextBytes)
        return {};
    return *value;
}

bool allDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool endsWith(std::string_view s, std::string_view tail)
{
    // The size test must come first: with a longer tail the subtraction would wrap and substr
    // would throw.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool hasBlank(std::string_view s)
{
    return s.find_first_of(" \t\r\n") != std::string_view::npos;
}

// Decimal digits saturating at a value no rule cares about beyond.
unsigned long digitsValue(std::string_view digits)
{
    // Expects digits only, so callers run allDigits first. The cap is tested after each digit, so
    // v cannot overflow however long the text is, and the limits callers compare with (32, 255,
    // 65535) lie below it.
    unsigned long v = 0;
    for (char c : digits) {
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > 1000000)
            return 1000000;
    }
    return v;
}

// "*" matches any run (dots included, empty too); everything else literally.
bool wildcardMatch(std::string_view pattern, std::string_view text)
{
    // starP and starT remember the latest star and where its run ends so far. Going back to that
    // star alone is enough: giving an earlier one more text could not open a match that the latest
    // one misses.
    std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            // The star takes one more character and the rest of the pattern is tried again. For
            // "a*bc" and "abbc" the star first takes nothing, 'c' fails against the second 'b',
            // then the star takes the first 'b' and "bc" matches.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool cidrMatches(const std::string& entry, std::uint32_t address)
{
    // The caller has already found a '/'; without one, slash + 1 would wrap to 0 and the whole
    // entry would be read as the length.
    const auto slash = entry.find('/');
    const auto network = parseIpv4(std::string_view(entry).substr(0, slash));
    const std::string_view lengthText = std::string_view(entry).substr(slash + 1);
    if (!network || !allDigits(lengthText))
        return false;
    const unsigned long length = digitsValue(lengthText);
    if (length > 32)
        return false;
    if (length == 0)
        return true;
    const std::uint32_t mask = length == 32 ? 0xffffffffu : ~(0xffffffffu >> length);
    return (address & mask) == (*network & mask);
}

bool entryMatches(std::string entry, const std::string& host)
{
    if (entry.empty())
        return false;
    if (entry == "*")
        return true;
    if (entry == "<local>")
        return host.find('.') == std::string::npos;
    // Must precede the general wildcard rule, which would also accept plain "local". ".local" has
    // 6 characters, so a minimum of 7 demands something before the dot.
    if (entry == "*.local")
        return host.size() >= 7 && endsWith(host, ".local");
    if (entry.find('/') != std::string::npos) {
        if (const auto address = parseIpv4(host))
            return cidrMatches(entry, *address);
    }
    // Only a single colon followed by digits counts as a port: "example.com:8080" becomes
    // "example.com", while an IPv6 address with several colons stays whole.
    const auto colon = entry.find(':');
    if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos &&
        allDigits(std::string_view(entry).substr(colon + 1)))
        entry.erase(colon);
    // "*.example.com" covers "example.com" itself too, which the pattern alone would miss for lack
    // of the dot.
    if (entry.find('*') != std::string::npos)
        return wildcardMatch(entry, host) || (entry.starts_with("*.") && host == entry.substr(2));
    if (entry.front() == '.')
        return endsWith(host, entry) || host == entry.substr(1);
    return host == entry || (host.size() > entry.size() && endsWith(host, entry) &&
                             host[host.size() - entry.size() - 1] == '.');
}

std::string environment(const char* upper, const char* lowerName)
{
    // A variable that is set but empty counts as unset, so the lower-case name still gets its
    // turn. The text is copied at once because getenv's pointer may not outlive a later change to
    // the environment.
    const char* value = std::getenv(upper);
    if (value == nullptr || *value == '\0')
        value = std::getenv(lowerName);
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

std::optional<std::uint32_t> parseIpv4(std::string_view text)
{
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        // The first three parts end at a dot and the last takes all that remains, so "1.2.3.4.5"
        // fails: its last piece is "4.5", which is not all digits.
        const std::string_view piece = part < 3 ? text.substr(0, dot) : text;
        if ((part < 3 && dot == std::string_view::npos) || piece.empty() || piece.size() > 3 || !allDigits(piece))
            return std::nullopt;
        const unsigned long value = digitsValue(piece);
        if (value > 255)
            return std::nullopt;
        address = (address << 8) | static_cast<std::uint32_t>(value);
        if (part < 3)
            text.remove_prefix(dot + 1);
    }
    return address;
}

std::optional<HostPort> forHttps(const std::string& host)
{
    Setting setting;
    if (const auto values = platform::readSystemProxy()) {
        if (values->httpsEnable && *values->httpsEnable != 0) {
            const std::string proxyHost = systemText(values->httpsProxy);
            const std::int32_t port = values->httpsPort ? *values->httpsPort : 443;
            // The range is checked on the 32-bit value, before the cast; 65616 would otherwise
            // turn into port 80. A failed check leaves https unset, which sends the lookup to the
            // environment below.
            if (!proxyHost.empty() && port >= 1 && port <= 65535)
                setting.https = HostPort{proxyHost, static_cast<std::uint16_t>(port)};
        }
        if (values->exceptions)
            for (const auto& e : *values->exceptions)
                if (auto text = systemText(e); !text.empty())
                    setting.bypass.push_back(std::move(text));
        if (values->excludeSimpleHostnames && *values->excludeSimpleHostnames != 0)
            setting.bypass.emplace_back("<local>");
    }
    if (!setting.https) {
        // The system names no usable HTTPS proxy: the environment decides,
        // and the system's exceptions go with the system's proxy.
        const std::string proxy = environment("HTTPS_PROXY", "https_proxy");
        if (!proxy.empty())
            setting.https = parseHostPort(proxy, 80);
        // Assigns rather than appends, so exceptions and "<local>" gathered from the system above
        // are dropped.
        setting.bypass = splitBypass(environment("NO_PROXY", "no_proxy"));
    }
    return choose(setting, host);
}

std::optional<HostPort> choose(const Setting& setting, const std::string& host)
{
    // Setting is public and may be filled by other callers, so the host and port are checked again
    // although both sources in forHttps already refuse an empty host and port 0.
    if (!setting.https || setting.https->host.empty() || setting.https->port == 0 || bypassed(host, setting.bypass))
        return std::nullopt;
    return setting.https;
}

bool bypassed(const std::string& hostText, const std::vector<std::string>& bypass)
{
    // Host and entries are both lower-cased before comparing, so case never decides. The loopback
    // tests come before the list and hold even when it is empty; an empty host also goes direct.
    const std::string host = lower(hostText);
    if (host.empty() || host == "localhost" || host == "::1" || host == "[::1]")
        return true;
    if (const auto address = parseIpv4(host); address && (*address >> 24) == 127)
        return true;
    return std::any_of(bypass.begin(), bypass.end(), [&](const std::string& e) { return entryMatches(lower(e), host); });
}

std::vector<std::string> splitBypass(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // start may equal the size after a trailing separator; that last round finds an empty piece
    // and ends. In "a.com, b.com" the comma and the blank enclose an empty piece, which is
    // dropped.
    while (start <= text.size()) {
        const auto end = text.find_first_of(",; \t\n\v\f\r", start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty())
            out.emplace_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::optional<HostPort> parseHostPort(std::string_view text, std::uint16_t defaultPort)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
        const std::string name = lower(text.substr(0, scheme));
        if (name != "http" && name != "https")
            return std::nullopt;
        text.remove_prefix(scheme + 3);
    }
    text = text.substr(0, text.find('/'));
    // Tested after the path is cut off, so an '@' in the path does no harm.
    if (text.find('@') != std::string_view::npos)
        return std::nullopt;

    std::string_view host, portText;
    // Brackets mark where an IPv6 address ends: "[::1]:8080" gives host "::1" and port 8080.
    // Without them, a second colon makes the split ambiguous and the text is refused.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            portText = rest.substr(1);
        }
    } else {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) {
            host = text;
        } else if (text.find(':', colon + 1) == std::string_view::npos) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        } else {
            return std::nullopt;
        }
    }
    if (host.empty() || hasBlank(host))
        return std::nullopt;
    // "host:" with nothing after the colon also gets the default.
    std::uint16_t port = defaultPort;
    if (!portText.empty()) {
        if (!allDigits(portText) || portText.size() > 5)
            return std::nullopt;
        const unsigned long value = digitsValue(portText);
        if (value < 1 || value > 65535)
            return std::nullopt;
        port = static_cast<std::uint16_t>(value);
    }
    // Reached with 0 only through defaultPort, since a written port of 0 has already been refused.
    if (port == 0)
        return std::nullopt;
    return HostPort{std::string(host), port};
}

std::string hostOfUrl(std::string_view url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? std::string() : lower(authority.substr(1, close - 1));
    }
    return lower(authority.substr(0, authority.find(':')));
}

WindowsList parseWindowsList(std::string_view text)
{
    WindowsList list;
    // The first entry of each kind wins even if it does not parse, because its flag is set before
    // parsing: "https=bad:x;https=p:8080" leaves https empty. Keys other than http and https are
    // skipped.
    bool seenHttps = false, seenHttp = false, seenAll = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of(" ;", start);
        const std::string_view entry =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!entry.empty()) {
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                if (!seenAll) {
                    seenAll = true;
                    list.all = parseHostPort(entry, 80);
                }
            } else {
                const std::string key = lower(entry.substr(0, eq));
                const std::string_view value = entry.substr(eq + 1);
                if (key == "https" && !seenHttps) {
                    seenHttps = true;
                    list.https = parseHostPort(value, 80);
                } else if (key == "http" && !seenHttp) {
                    seenHttp = true;
                    list.http = parseHostPort(value, 80);
                }
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return list;
}

} // namespace sonvale::sysproxy
