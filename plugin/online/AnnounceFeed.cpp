/*
 * Decides whether a downloaded announcement feed is accepted and which of its items a given client
 * should show. verifyFeed checks the envelope's shape, finds the key, verifies the signature over
 * the decoded payload bytes and only then parses the payload, so no item is read from text whose
 * signature failed. It returns either a reject reason or the items that parse. select then filters
 * those by time, platform, version, tier and dismissal, sorts them and picks a language. Neither
 * keeps state: the caller passes in the time, the revision already held and the dismissed ids.
 */
#include "plugin/online/AnnounceFeed.h"

#include "plugin/online/OnlineSettings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace sonvale::announce {
namespace {

using nlohmann::json;

constexpr std::int64_t kMaxLifetimeSeconds = 2592000;
// More items than this reject the whole feed as a bad payload; the list is not cut short.
constexpr std::size_t kMaxItems = 5;

int base64Value(char c, bool url)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == (url ? '-' : '+'))
        return 62;
    if (c == (url ? '_' : '/'))
        return 63;
    return -1;
}

std::optional<std::string> decodeBits(const std::string& text, bool url)
{
    // A single character left over carries 6 bits, too few for a byte, so no valid text has this
    // length.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    unsigned bits = 0;
    int pending = 0;
    for (const char c : text) {
        const int v = base64Value(c, url);
        if (v < 0)
            return std::nullopt;
        // Old bits fall off the top of the unsigned value harmlessly, since only the low pending
        // bits still matter. "TWE" gives 18 bits: the two bytes "Ma" are emitted and the last 2
        // bits are dropped.
        bits = (bits << 6) | static_cast<unsigned>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out += static_cast<char>((bits >> pending) & 0xff);
        }
    }
    return out;
}

// Standard base64 with its "=" padding, as the built-in keys are written.
std::optional<std::string> decodeBase64(const std::string& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string core = text;
    int padding = 0;
    while (!core.empty() && core.back() == '=' && padding < 2) {
        core.pop_back();
        ++padding;
    }
    return decodeBits(core, false);
}

// Code points of well-formed UTF-8.
std::vector<char32_t> codePoints(const std::string& s)
{
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Takes the length from the lead byte alone, so the text must have passed isWellFormedUtf8
        // first. parseObject makes that check before any feed text gets here.
        const int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
        for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
        out.push_back(cp);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::optional<json> parseObject(const std::string& text)
{
    if (!isWellFormedUtf8(text))
        return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value. Arrays and bare values
    // are refused as well, because callers look up members straight away.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

bool isInteger(const json& j)
{
    return j.is_number_integer();
}

std::optional<std::int64_t> integer(const json& j)
{
    // The parser stores non-negative whole numbers as unsigned, so values above INT64_MAX must be
    // caught before the cast turns them negative.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (j.is_number_integer())
        return j.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> timestampMember(const json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return parseTimestamp(it->get<std::string>());
}

bool versionForm(const std::string& text, int out[3])
{
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.', start);
        const std::size_t end = i < 2 ? dot : text.size();
        if (end == std::string::npos || (i == 2 && dot != std::string::npos))
            return false;
        const std::string part = text.substr(start, end - start);
        // At most six digits keep std::stoi within the range of int, so it does not throw.
        if (part.empty() || part.size() > 6 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        out[i] = std::stoi(part);
        start = end + 1;
    }
    return true;
}

int compareParts(const int a[3], const int b[3])
{
    // Compares numbers and not text, so 1.10.0 ranks above 1.9.0.
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

std::string lower(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A present member must be a non-empty string of at most `limit` code
// points, without control characters (a line feed only where allowed).
bool textMember(const json& object, const char* name, std::size_t limit, bool allowLineFeed, bool required,
                std::string& out)
{
    const auto it = object.find(name);
    if (it == object.end())
        return !required;
    if (!it->is_string())
        return false;
    const std::string value = it->get<std::string>();
    // The limit counts code points, not bytes: a euro sign takes one place in a title, though it
    // is three bytes long.
    const auto cps = codePoints(value);
    if (cps.empty() || cps.size() > limit)
        return false;
    for (const char32_t cp : cps)
        if ((cp < 0x20 && !(allowLineFeed && cp == 0x0a)) || cp == 0x7f)
            return false;
    out = value;
    return true;
}

// Reads one element of "items" and gives up at the first broken member; verifyFeed then drops this
// item alone and keeps the others. Members not looked up here are ignored.
std::optional<FeedItem> parseItem(const json& j)
{
    if (!j.is_object())
        return std::nullopt;
    FeedItem item;
    const auto id = j.find("id");
    if (id == j.end() || !id->is_string())
        return std::nullopt;
    item.id = id->get<std::string>();
    if (item.id.empty() || item.id.size() > 48 || item.id.rfind("local-", 0) == 0 ||
        !std::all_of(item.id.begin(), item.id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
        return std::nullopt;

    const auto start = timestampMember(j, "start");
    const auto end = timestampMember(j, "end");
    if (!start || !end || *start >= *end)
        return std::nullopt;
    item.start = *start;
    item.end = *end;

    const auto severity = j.find("severity");
    if (severity == j.end() || !severity->is_string())
        return std::nullopt;
    const std::string sv = severity->get<std::string>();
    // The numbers form an order that select sorts by, with critical (2) first. Critical items also
    // stay visible after a dismissal.
    item.severity = sv == "info" ? 0 : sv == "important" ? 1 : sv == "critical" ? 2 : -1;
    if (item.severity < 0)
        return std::nullopt;

    const auto tier = j.find("tier");
    if (tier == j.end() || !tier->is_string())
        return std::nullopt;
    const std::string tv = tier->get<std::string>();
    // 0 matches clients of any tier, while 1 and 2 must equal the client's own. An unrecognised
    // name drops the item, so it is not shown to everybody by mistake.
    item.tier = tv == "all" ? 0 : tv == online::kTier1Name ? 1 : tv == online::kTier2Name ? 2 : -1;
    if (item.tier < 0)
        return std::nullopt;

    const auto targets = j.find("targets");
    if (targets == j.end() || !targets->is_object())
        return std::nullopt;
    // Only these names are looked up; other keys in "targets" are skipped. A platform with an
    // empty object gets a range without bounds, which fits any client version, while an absent
    // platform means that the item is not for it.
    for (const char* platform : {"ios", "web", "tvos", "android", "plugin-mac", "plugin-win"}) {
        const auto t = targets->find(platform);
        if (t == targets->end())
            continue;
        if (!t->is_object())
            return std::nullopt;
        VersionRange range;
        for (const bool isMin : {true, false}) {
            const auto bound = t->find(isMin ? "min" : "max");
            if (bound == t->end())
                continue;
            if (!bound->is_string() || !versionForm(bound->get<std::string>(), isMin ? range.min : range.max))
                return std::nullopt;
            (isMin ? range.hasMin : range.hasMax) = true;
        }
        item.targets[platform] = range;
    }

    // Read before the texts, because a link makes "link_label" required in each of them.
    if (const auto link = j.find("link"); link != j.end()) {
        if (!link->is_string() || !linkAllowed(link->get<std::string>()))
            return std::nullopt;
        item.link = link->get<std::string>();
    }

    const auto texts = j.find("text");
    if (texts == j.end() || !texts->is_object())
        return std::nullopt;
    for (const auto& [tag, value] : texts->items()) {
        if (!value.is_object())
            return std::nullopt;
        Text text;
        if (!textMember(value, "title", 60, false, true, text.title) ||
            !textMember(value, "body", 280, true, true, text.body) ||
            !textMember(value, "link_label", 24, false, !item.link.empty(), text.linkLabel))
            return std::nullopt;
        // Stored in lower case because select lowers the client's language before looking it up.
        item.texts.emplace(lower(tag), text);
    }
    // English is the last fallback in select, so an item without it is refused.
    if (item.texts.count("en") == 0)
        return std::nullopt;
    return item;
}

Feed rejected(Reject reason)
{
    Feed f;
    f.reject = reason;
    return f;
}

// Decodes as for form data: "+" becomes a space and "%69d" becomes "id". A "%" without two
// hexadecimal digits after it is kept as it stands.
std::string percentDecode(const std::string& s)
{
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

std::vector<KeyEntry> productionKeys()
{
    return {{online::kAnnounceKeyIdA, online::kAnnounceKeyA}, {online::kAnnounceKeyIdB, online::kAnnounceKeyB}};
}

std::string reasonName(int reject)
{
    // Indexed by the code minus one, so the order here must follow the reject codes: 6 gives
    // "bad_payload". Codes outside 1 to 9, such as 0, give an empty string.
    static const char* const kNames[] = {"too_large", "bad_json", "bad_version", "unknown_kid", "bad_signature",
                                         "bad_payload", "lifetime_too_long", "expired", "rev_rollback"};
    return reject >= 1 && reject <= 9 ? kNames[reject - 1] : "";
}

std::optional<std::string> decodeBase64Url(const std::string& text)
{
    return decodeBits(text, true);
}

bool isWellFormedUtf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        int n;
        char32_t cp;
        // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those from 0xf5 up lie
        // beyond U+10FFFF, so both groups end in the refusal below, as does a stray continuation
        // byte.
        if (b >= 0xc2 && b <= 0xdf) {
            n = 2;
            cp = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            n = 3;
            cp = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            n = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(n) > s.size())
            return false;
        for (int k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        // Refuses overlong forms, surrogates and values past the Unicode range: the bytes e0 80 af
        // have the right shape but give 0x2f, which is less than 0x800.
        if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::int64_t> parseTimestamp(const std::string& t)
{
    // The length is tested first, which keeps the fixed indexes here and below inside the string.
    // Only the "Z" form is taken, without fractions or offsets.
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    for (const int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (t[static_cast<std::size_t>(i)] < '0' || t[static_cast<std::size_t>(i)] > '9')
            return std::nullopt;
    auto num = [&](int at, int len) {
        int v = 0;
        for (int k = 0; k < len; ++k)
            v = v * 10 + (t[static_cast<std::size_t>(at + k)] - '0');
        return v;
    };
    const int y = num(0, 4), m = num(5, 2), d = num(8, 2), hh = num(11, 2), mm = num(14, 2), ss = num(17, 2);
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before kDays is indexed with it. A seconds value of 60 is refused.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0) || hh > 23 || mm > 59 || ss > 59)
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian).
    const std::int64_t yy = y - (m <= 2 ? 1 : 0);
    // Years are counted from March, so a leap day falls at the end of its year. For 2025-06-01, yy
    // is 2025, era 5, yoe 25, doy 92 and doe 9223, which gives 5 * 146097 + 9223 - 719468 = 20240
    // days since 1970-01-01.
    const std::int64_t era = yy / 400;
    const std::int64_t yoe = yy - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// Reads exactly 32 key bytes and 64 signature bytes without knowing the buffers' sizes, so the
// caller must have tested both lengths, as verifyFeed does.
bool ed25519Verify(const unsigned char* publicKey, const unsigned char* message, std::size_t length,
                   const unsigned char* signature)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey, 32);
    if (key == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument is null and the message goes in as a
    // whole. Only 1 means valid; errors may be negative, hence the exact comparison.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature, 64, message, length) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

Feed verifyFeed(const std::string& body, const std::vector<KeyEntry>& keys, std::int64_t nowSeconds, std::int64_t heldRev)
{
    if (body.size() > kMaxEnvelopeBytes)
        return rejected(kTooLarge);
    const auto envelope = parseObject(body);
    if (!envelope)
        return rejected(kBadJson);
    const auto kid = envelope->find("kid");
    const auto payloadText = envelope->find("payload");
    const auto sigText = envelope->find("sig");
    const auto version = envelope->find("v");
    if (kid == envelope->end() || !kid->is_string() || payloadText == envelope->end() || !payloadText->is_string() ||
        sigText == envelope->end() || !sigText->is_string() || version == envelope->end() || !isInteger(*version))
        return rejected(kBadJson);
    const auto payload = decodeBase64Url(payloadText->get<std::string>());
    const auto signature = decodeBase64Url(sigText->get<std::string>());
    if (!payload || !signature)
        return rejected(kBadJson);
    // A whole number other than 1 is a bad version, whereas a "v" of another type was already
    // refused as bad JSON above.
    if (integer(*version) != std::optional<std::int64_t>(1))
        return rejected(kBadVersion);
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const KeyEntry& k) { return k.id == kid->get<std::string>(); });
    if (key == keys.end())
        return rejected(kUnknownKid);
    const auto rawKey = decodeBase64(key->publicKey);
    if (signature->size() != 64 || !rawKey || rawKey->size() != 32 ||
        !ed25519Verify(reinterpret_cast<const unsigned char*>(rawKey->data()),
                       reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                       reinterpret_cast<const unsigned char*>(signature->data())))
        return rejected(kBadSignature);

    const auto content = parseObject(*payload);
    if (!content)
        return rejected(kBadPayload);
    const auto items = content->find("items");
    const auto enabled = content->find("enabled");
    const auto rev = content->find("rev");
    const auto issued = timestampMember(*content, "issued");
    const auto expires = timestampMember(*content, "expires");
    std::int64_t revision = -1; // stays negative unless "rev" is a whole number >= 0
    if (rev != content->end())
        revision = integer(*rev).value_or(-1);
    if (items == content->end() || !items->is_array() || enabled == content->end() || !enabled->is_boolean() ||
        revision < 0 || !issued || !expires || items->size() > kMaxItems)
        return rejected(kBadPayload);
    if (*expires - *issued > kMaxLifetimeSeconds)
        return rejected(kLifetimeTooLong);
    // Expiry is exclusive: at the very second of "expires" the feed is already refused.
    if (nowSeconds >= *expires)
        return rejected(kExpired);
    // An equal revision passes, so the feed already held can be accepted again; only an older one
    // is refused.
    if (revision < heldRev)
        return rejected(kRevRollback);

    Feed feed;
    feed.accepted = true;
    feed.rev = revision;
    // Being switched off is not an error: the feed is accepted with its revision and an empty
    // list.
    if (!enabled->get<bool>())
        return feed;
    std::set<std::string> ids;
    for (const auto& element : *items) {
        auto item = parseItem(element);
        // The first valid item with a given id wins. A broken one never reaches insert, so it does
        // not block a later item with the same id.
        if (item && ids.insert(item->id).second)
            feed.items.push_back(std::move(*item));
    }
    return feed;
}

bool linkAllowed(const std::string& link)
{
    if (link.empty() || !std::all_of(link.begin(), link.end(), [](char c) { return c >= 0x21 && c <= 0x7e; }))
        return false;
    const std::size_t scheme = link.find("://");
    if (scheme == std::string::npos || lower(link.substr(0, scheme)) != "https")
        return false;
    const std::size_t hostStart = scheme + 3;
    const std::size_t hostEnd = std::min(link.find_first_of("/?#", hostStart), link.size());
    const std::string host = lower(link.substr(hostStart, hostEnd - hostStart));
    if (host.find_first_of("@:\\") != std::string::npos)
        return false;
    std::string rest = link.substr(hostEnd);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t q = rest.find('?');
    const std::string path = rest.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : rest.substr(q + 1);

    const std::string site = online::kSiteHost;
    // Compares the whole host, because a suffix test would also admit another name that merely
    // ends in the same text.
    if (host == site || host == "www." + site)
        return true;
    if (host == online::kAppStoreHost) {
        const std::string app = std::string("/app/") + online::kAppStoreId;
        // The added slash keeps out a longer id that begins with the same characters.
        return path == app || path.rfind(app + "/", 0) == 0;
    }
    if (host == online::kPlayHost) {
        if (path != "/store/apps/details")
            return false;
        std::size_t at = 0;
        // An empty query still gets one pass, with an empty parameter that matches nothing.
        // "hl=en&id=x" is cut into "hl=en" and "id=x"; after the last parameter, at becomes the
        // size plus one and the loop ends.
        while (at <= query.size()) {
            const std::size_t amp = std::min(query.find('&', at), query.size());
            const std::string param = query.substr(at, amp - at);
            const std::size_t eq = param.find('=');
            if (eq != std::string::npos && eq > 0 && percentDecode(param.substr(0, eq)) == "id" &&
                percentDecode(param.substr(eq + 1)) == online::kPlayPackageId)
                return true;
            at = amp + 1;
        }
        return false;
    }
    return false;
}

std::vector<Item> select(const Feed& feed, const Client& client, std::int64_t nowSeconds,
                         const std::vector<std::string>& dismissedIds)
{
    int version[3] = {0, 0, 0};
    const bool versionParsed = versionForm(client.version, version);
    std::vector<const FeedItem*> kept;
    for (const auto& item : feed.items) {
        if (!(item.start <= nowSeconds && nowSeconds < item.end))
            continue;
        const auto target = item.targets.find(client.target);
        if (target == item.targets.end())
            continue;
        const VersionRange& r = target->second;
        if (r.hasMin && (!versionParsed || compareParts(version, r.min) < 0))
            continue;
        if (r.hasMax && (!versionParsed || compareParts(version, r.max) > 0))
            continue;
        if (item.tier != 0 && item.tier != client.tier)
            continue;
        if (item.severity != 2 && std::find(dismissedIds.begin(), dismissedIds.end(), item.id) != dismissedIds.end())
            continue;
        kept.push_back(&item);
    }
    // Highest severity first, then the later start, then the id. verifyFeed leaves no two items
    // with one id, so the result does not depend on the order in the feed.
    std::sort(kept.begin(), kept.end(), [](const FeedItem* a, const FeedItem* b) {
        if (a->severity != b->severity)
            return a->severity > b->severity;
        if (a->start != b->start)
            return a->start > b->start;
        return a->id < b->id;
    });

    std::string tag = client.language;
    // The lookup below goes from the full tag to its first part and then to English: "pt_BR" is
    // tried as "pt-br", then "pt", then "en".
    std::replace(tag.begin(), tag.end(), '_', '-');
    tag = lower(tag);
    if (tag.empty())
        tag = "en";
    std::vector<Item> out;
    for (const FeedItem* item : kept) {
        auto text = item->texts.find(tag);
        if (text == item->texts.end())
            text = item->texts.find(tag.substr(0, tag.find('-')));
        if (text == item->texts.end())
            text = item->texts.find("en");
        if (text == item->texts.end())
            continue;
        Item shown;
        shown.id = item->id;
        shown.severity = item->severity;
        shown.title = text->second.title;
        shown.body = text->second.body;
        shown.linkLabel = item->link.empty() ? std::string() : text->second.linkLabel;
        shown.link = item->link;
        // Feed times are whole seconds, while active() compares endMs with a time in milliseconds.
        shown.startMs = item->start * 1000;
        shown.endMs = item->end * 1000;
        out.push_back(std::move(shown));
    }
    return out;
}

} // namespace sonvale::announce
