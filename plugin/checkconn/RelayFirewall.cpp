/*
 * Turns text and already gathered facts into small answers: the endpoint of a relay URL, a verdict
 * from connection results, whether a firewall rule applies, which security product to name, and
 * the arguments that add an allow rule. The public functions keep no state and do no I/O, so they
 * can be called in any order. Those that read text rest on private helpers for trimming,
 * saturating digit parsing and a UTF-8 round trip that lets lengths be counted in characters
 * instead of bytes. Unusable URLs, names and paths give an empty result.
 */
#include "plugin/checkconn/RelayFirewall.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace sonvale::checkconn {
namespace {

constexpr const char* kSpaces = " \t\r\n\f\v";

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(kSpaces);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(kSpaces);
    return text.substr(first, last - first + 1);
}

std::string lower(std::string text)
{
    // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 are
    // where char is signed.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool containsIgnoringCase(const std::string& text, const std::string& needle)
{
    return lower(text).find(lower(needle)) != std::string::npos;
}

bool allDigits(const std::string& text)
{
    // True for an empty string as well, so callers test for that themselves or refuse the value 0
    // it leads to.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits to a value, saturating above `cap` so long inputs cannot overflow.
long long digitsValue(const std::string& digits, long long cap)
{
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Tested after each digit, so the value is at most `cap` before the next multiplication.
        // With cap 65535, "70000" gives 65536 and further digits are not read.
        if (value > cap)
            return cap + 1;
    }
    return value;
}

// A port-list item as a number: an optional "-" and digits, else 0.
long long itemNumber(const std::string& item)
{
    const bool negative = !item.empty() && item[0] == '-';
    const auto digits = negative ? item.substr(1) : item;
    if (digits.empty() || !allDigits(digits))
        return 0;
    // The limit lies far above any port, so a saturated number still compares as larger:
    // "99999999999" becomes 1000000001.
    const auto value = digitsValue(digits, 1'000'000'000LL);
    return negative ? -value : value;
}

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to code points; each byte of an invalid sequence becomes U+FFFD.
// `valid` reports whether the text had no invalid sequence.
std::u32string decodeUtf8(const std::string& text, bool* valid = nullptr)
{
    std::u32string out;
    bool ok = true;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        // `min` is the smallest code point that needs this length; the check after the loop uses
        // it to refuse overlong forms. C0 80 would decode to 0, below 0x80, and becomes two U+FFFD
        // instead. A lead byte that fits none of these patterns keeps length 0 and is invalid.
        if ((b0 & 0xE0) == 0xC0) { length = 2; cp = b0 & 0x1F; min = 0x80; }
        else if ((b0 & 0xF0) == 0xE0) { length = 3; cp = b0 & 0x0F; min = 0x800; }
        else if ((b0 & 0xF8) == 0xF0) { length = 4; cp = b0 & 0x07; min = 0x10000; }
        // The size test keeps text[i + k] in range when a sequence is cut off at the end of the
        // text.
        bool good = length > 0 && i + length <= text.size();
        for (int k = 1; good && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                good = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            good = false;
        if (!good) {
            out.push_back(kReplacement);
            ok = false;
            // Skips one byte, not the announced length, so a valid character right after a broken
            // lead byte is still decoded.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += length;
    }
    if (valid)
        *valid = ok;
    return out;
}

// Does no range check: it relies on code points from decodeUtf8, which yields no surrogates and
// nothing above U+10FFFF. U+FFFD, for example, becomes EF BF BD.
std::string encodeUtf8(const std::u32string& text)
{
    std::string out;
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u32string trimSpaces(const std::u32string& text)
{
    const auto first = text.find_first_not_of(U' ');
    if (first == std::u32string::npos)
        return {};
    const auto last = text.find_last_not_of(U' ');
    return text.substr(first, last - first + 1);
}

} // namespace

HostPort relayHostPort(const std::string& url)
{
    auto rest = trim(url);
    int port = 443;
    if (const auto schemeEnd = rest.find("://"); schemeEnd != std::string::npos) {
        const auto scheme = lower(rest.substr(0, schemeEnd));
        port = (scheme == "ws" || scheme == "http") ? 80 : 443;
        rest = rest.substr(schemeEnd + 3);
    }
    // Must come before the "@" search, or an "@" in a path or query would be taken for the end of
    // user information.
    if (const auto cut = rest.find_first_of("/?#"); cut != std::string::npos)
        rest.resize(cut);
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);

    std::string host = rest;
    const auto colon = rest.rfind(':');
    // A text ending in "]" has its last colon inside the IPv6 address, so "[::1]" keeps the
    // default port while "[::1]:9000" gives 9000.
    if (colon != std::string::npos && rest.back() != ']') {
        const auto digits = rest.substr(colon + 1);
        if (!allDigits(digits))
            return {};
        const auto value = digitsValue(digits, 65535);
        // Also refuses "host:", whose empty port passes the digit test and has the value 0.
        if (value < 1 || value > 65535)
            return {};
        port = static_cast<int>(value);
        host = rest.substr(0, colon);
    }
    if (host.empty())
        return {};
    return { host, port };
}

int classifyRelayReach(Tri relayTcp, Tri publicTcp, bool outboundBlocked)
{
    if (relayTcp == Tri::NoResult)
        return 0;
    if (relayTcp == Tri::Yes)
        return 1;
    // Asked before the public hosts' result: a known outbound block explains the failure whatever
    // they answered.
    if (outboundBlocked)
        return 3;
    if (publicTcp == Tri::Yes)
        return 4;
    if (publicTcp == Tri::No)
        return 2;
    return 0;
}

bool thirdPartyFirewallLikely(bool answersLocally, bool hasWifiAddress, bool selfConnectOk, bool blockAll,
                              FirewallCause cause)
{
    // Block-all mode or a cause already found would explain the failed self-connect, so either one
    // rules this verdict out.
    return answersLocally && hasWifiAddress && !selfConnectOk && !blockAll && cause == FirewallCause::NoneFound;
}

FirewallCause firewallCause(bool blockRule, bool allowCovers, bool allowElsewhere, Tri defaultBlocks,
                            bool assumeBlock)
{
    using enum FirewallCause;
    if (blockRule)
        return BlockRule;
    if (allowCovers)
        return NoneFound;
    // Reached only when no allow rule covers the active profile, so a rule elsewhere explains the
    // block better than the default does.
    if (allowElsewhere)
        return ProfileNotCovered;
    if (defaultBlocks == Tri::Yes)
        return DefaultBlocks;
    if (defaultBlocks == Tri::No)
        return NoneFound;
    // The default could not be read here, so the caller's assumption decides.
    return assumeBlock ? DefaultBlocks : NoneFound;
}

bool ruleCoversProfile(long ruleProfiles, long activeProfiles)
{
    // Both values are bit masks, and one shared bit is enough: rule 6 covers active 2, rule 1 does
    // not.
    return activeProfiles == 0 || (ruleProfiles & activeProfiles) != 0;
}

bool ruleCoversTcp(long protocol)
{
    return protocol == 6 || protocol == 256;
}

bool portListCovers(const std::string& ports, int port)
{
    const auto list = trim(ports);
    if (list.empty() || list == "*")
        return true;
    std::size_t start = 0;
    // `<=` lets the step past a trailing comma see an empty item, which is skipped; `start` then
    // passes the size and the loop ends.
    while (start <= list.size()) {
        auto end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const auto item = trim(list.substr(start, end - start));
        start = end + 1;
        if (item.empty())
            continue;
        // Searching from index 1 leaves a leading "-" as a sign, so "-5" is a single number and
        // "5000-5010" a range with both ends included.
        if (const auto dash = item.find('-', 1); dash != std::string::npos) {
            const auto low = itemNumber(trim(item.substr(0, dash)));
            const auto high = itemNumber(trim(item.substr(dash + 1)));
            if (low <= port && port <= high)
                return true;
        } else if (itemNumber(item) == port) {
            return true;
        }
    }
    return false;
}

std::string pickSecurityProduct(const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        std::u32string clean;
        for (char32_t cp : decodeUtf8(name))
            if (cp >= 32 && cp != 127)
                clean.push_back(cp);
        clean = trimSpaces(clean);
        if (clean.empty())
            continue;
        const auto text = encodeUtf8(clean);
        // Tested on the cleaned but still uncut name, so neither control characters within a word
        // nor a word beyond the 40th character hides a match.
        if (containsIgnoringCase(text, "windows") || containsIgnoringCase(text, "microsoft"))
            continue;
        if (clean.size() > 40)
            clean.resize(40);
        // Trimmed again because the cut can leave a space at the end.
        return encodeUtf8(trimSpaces(clean));
    }
    return {};
}

std::string winAllowHostArgs(const std::string& exePath)
{
    const auto path = trim(exePath);
    bool valid = false;
    const auto chars = decodeUtf8(path, &valid);
    // Lengths count code points, not bytes. The lower bound also keeps the two substring and index
    // steps below in range.
    if (!valid || chars.size() < 7 || chars.size() > 259)
        return {};
    const bool drive = (chars[0] < 128 && std::isalpha(static_cast<int>(chars[0]))) && chars[1] == U':'
                       && chars[2] == U'\\';
    if (!drive || lower(path.substr(path.size() - 4)) != ".exe")
        return {};
    // The path goes between quotes in the arguments, so a quote inside it would end the program
    // value early.
    for (char32_t c : chars)
        if (c < 32 || c == 127 || c == U'"' || c == U'*' || c == U'<' || c == U'>' || c == U'?' || c == U'|')
            return {};
    return "advfirewall firewall add rule name=\"Sonvale (plugin inbound, DAW)\" dir=in action=allow "
           "protocol=TCP profile=private program=\"" + path + "\"";
}

} // namespace sonvale::checkconn
