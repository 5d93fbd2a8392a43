// The signed announcement feed: RFC 8032 vectors, envelopes made with a key
// pair generated at test time, every reject reason in its order, the item
// rules, the link allow-list, selection with language fallback, and what
// the view keeps of the selected items.
#include "plugin/online/ActiveAnnouncements.h"
#include "plugin/online/AnnounceFeed.h"
#include "tests/plugin/online/FeedSigner.h"

#include <gtest/gtest.h>

using namespace sonvale::announce;
using feedtest::Signer;
using nlohmann::json;

namespace {

// Reads two digits per byte, so "af82" gives the bytes af and 82. A leftover odd digit is ignored,
// and a pair that does not start with a hex digit makes stoi throw.
std::string unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Gives whole seconds since 1970, while the selected items carry milliseconds; comparisons between
// the two need a factor of 1000.
std::int64_t at(const char* timestamp)
{
    return parseTimestamp(timestamp).value();
}

// The present for most tests here. It lies between the issue and expiry times below, which are 26
// days apart and so within the 30 day limit on a feed's lifetime.
const std::int64_t kNow = at("2026-01-15T00:00:00Z");
const char* const kIssued = "2026-01-10T00:00:00Z";
const char* const kExpires = "2026-02-05T00:00:00Z";

class Feeds : public ::testing::Test {
protected:
    // The signers come before the key list because the list is built from their entries, and
    // members are initialised in declaration order. Both keys are accepted, so a test can sign
    // with either or mix up their ids.
    Signer signer{"a1"};
    Signer other{"b2"};
    std::vector<KeyEntry> keys{signer.entry(), other.entry()};

    // A held revision of 0 means no earlier feed stands in the way, so the rollback rule cannot
    // reject a feed with a revision of 0 or more.
    Feed verify(const std::string& body, std::int64_t heldRev = 0, std::int64_t now = kNow)
    {
        return verifyFeed(body, keys, now, heldRev);
    }
    std::string signedItems(const json& items, std::int64_t rev = 3)
    {
        return signer.envelope(feedtest::payload(rev, kIssued, kExpires, items));
    }
    // Looks at the items without checking that the feed was accepted. A rejected feed gives an
    // empty list, just as a feed whose items were all dropped does.
    std::vector<std::string> idsOf(const json& items)
    {
        std::vector<std::string> ids;
        for (const auto& i : verify(signedItems(items)).items)
            ids.push_back(i.id);
        return ids;
    }
};

} // namespace

TEST(Ed25519, Rfc8032Vectors)
{
    struct Vector {
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        // The messages are 0, 1 and 2 bytes long. The length is passed on its own because the
        // bytes are binary and have no terminator to rely on.
        const std::string key = unhex(v.publicKey), message = unhex(v.message), sig = unhex(v.signature);
        const auto* k = reinterpret_cast<const unsigned char*>(key.data());
        const auto* m = reinterpret_cast<const unsigned char*>(message.data());
        EXPECT_TRUE(ed25519Verify(k, m, message.size(), reinterpret_cast<const unsigned char*>(sig.data()))) << v.message;
        // Changing a single bit of the signature has to be enough to fail, and so does one extra
        // byte on the message. Without these checks a verifier that accepted everything would
        // pass.
        std::string flipped = sig;
        flipped[5] = static_cast<char>(flipped[5] ^ 1);
        EXPECT_FALSE(ed25519Verify(k, m, message.size(), reinterpret_cast<const unsigned char*>(flipped.data())));
        const std::string longer = message + "x";
        EXPECT_FALSE(ed25519Verify(k, reinterpret_cast<const unsigned char*>(longer.data()), longer.size(),
                                   reinterpret_cast<const unsigned char*>(sig.data())));
    }
}

TEST(FeedText, Base64UrlTimestampsAndUtf8)
{
    // Empty input is a success with an empty result, unlike the failures below.
    EXPECT_EQ(decodeBase64Url(""), std::string());
    EXPECT_EQ(decodeBase64Url("aGk"), std::string("hi"));
    // "-" is 62 and "_" is 63, the two places where this alphabet differs from plain Base64. With
    // "8" as 60 the bits are 111110 111111 111100; the first 16 make fb ff and the last two are
    // spare zeros.
    EXPECT_EQ(decodeBase64Url("-_8"), std::string("\xfb\xff"));
    // Padding, spaces and the plain alphabet's "+" and "/" are refused, as are lengths of 4n+1
    // ("a", "aGkab"), whose last character holds too few bits for a byte.
    for (const char* bad : {"aGk=", "aG k", "a", "aGkab", "aG+k", "aG/k"})
        EXPECT_FALSE(decodeBase64Url(bad)) << bad;

    EXPECT_EQ(at("1970-01-01T00:00:00Z"), 0);
    // 10957 days to the start of 2000 plus 31 + 29 gives 11017 days, times 86400 seconds. The
    // result is right only if 2000 counts as a leap year.
    EXPECT_EQ(at("2000-03-01T00:00:00Z"), 951868800);
    EXPECT_TRUE(parseTimestamp("2024-02-29T00:00:00Z"));
    EXPECT_TRUE(parseTimestamp("2000-02-29T12:00:00Z"));
    // One form is allowed: fixed width, capital T and Z, no fraction and no offset. The calendar
    // is checked as well: 2100 is not a leap year, April has no 31st, and hour 24, second 60,
    // month 13 and year 0 fail.
    for (const char* bad : {"2100-02-29T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:60Z", "2026-01-01T00:00:00.5Z",
                            "2026-01-01T00:00:00+00:00", "2026-13-01T00:00:00Z", "0000-01-01T00:00:00Z", "2026-04-31T00:00:00Z",
                            "2026-01-01 00:00:00Z", "2026-01-01T00:00:00z", "+026-01-01T00:00:00Z"})
        EXPECT_FALSE(parseTimestamp(bad)) << bad;

    EXPECT_TRUE(isWellFormedUtf8("caf\xc3\xa9 \xf0\x9f\x8e\xb5"));
    // In order: two overlong forms, a surrogate (U+D800), a value above U+10FFFF (U+110000), a
    // sequence cut short, and a continuation byte with no lead byte.
    for (const std::string bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80"})
        EXPECT_FALSE(isWellFormedUtf8(bad));
}

TEST_F(Feeds, AcceptsAValidFeed)
{
    const Feed feed = verify(signedItems(json::array({feedtest::item("hello")}), 7));
    EXPECT_TRUE(feed.accepted);
    EXPECT_EQ(feed.reject, kNone);
    EXPECT_EQ(feed.rev, 7);
    ASSERT_EQ(feed.items.size(), 1u);
    EXPECT_EQ(feed.items[0].texts.at("en").title, "Title hello");
    // The second key is as good as the first; which one is used depends on the envelope's kid.
    EXPECT_TRUE(verify(other.envelope(feedtest::payload(1, kIssued, kExpires))).accepted) << "either built-in key";
}

// One row per reason; the first failing step decides, so each body also
// fails every later step where it can.
TEST_F(Feeds, RejectTableInOrder)
{
    const std::string good = feedtest::payload(3, kIssued, kExpires);
    // The signature covers the payload's raw bytes, not their Base64 text.
    const std::string sig = feedtest::base64Url(signer.sign(good));
    const std::string pay = feedtest::base64Url(good);
    // v is pasted in without quotes, so a row can pass a number or a quoted string. The other
    // three are put inside quotes.
    auto envelope = [](const std::string& kid, const std::string& v, const std::string& p, const std::string& s) {
        return R"({"kid":")" + kid + R"(","v":)" + v + R"(,"payload":")" + p + R"(","sig":")" + s + R"("})";
    };
    // Expires exactly at kNow, which already counts as expired. Its lifetime of 26 days is fine,
    // so the expiry step decides, and its revision 1 would also fail against the held 5.
    std::string expired = signer.envelope(feedtest::payload(1, "2025-12-20T00:00:00Z", "2026-01-15T00:00:00Z"));
    // One byte over the limit. Padding with spaces keeps it valid JSON, and its version and kid
    // are wrong too, so only a size check made first gives kTooLarge.
    std::string tooLarge = envelope("zz", "2", "", "") + std::string(32769, ' ');
    tooLarge.resize(32769);
    // One item more than a feed may hold. This rejects the whole payload instead of cutting the
    // list to five.
    json six = json::array();
    for (int i = 0; i < 6; ++i)
        six.push_back(feedtest::item("i" + std::to_string(i)));

    struct Row {
        const char* name;
        std::string body;
        std::int64_t heldRev;
        Reject expected;
    };
    // The steps run: size, JSON shape with Base64, version, kid, signature, payload, lifetime,
    // expiry, revision. Padded payloads carry version 2 and still give kBadJson, so decoding comes
    // before the version check. The truncated payload loses four characters, which leaves valid
    // Base64 and lets the signature decide. Payload faults are signed correctly, as they would
    // otherwise stop at the signature.
    const std::vector<Row> rows = {
        {"over 32768 bytes, before parsing", tooLarge, 0, kTooLarge},
        {"not JSON", "{\"kid\":", 0, kBadJson},
        {"invalid UTF-8", envelope("a1", "1", pay, sig) + "\xff", 0, kBadJson},
        {"root an array", "[1]", 0, kBadJson},
        {"v a string", envelope("a1", "\"1\"", pay, sig), 0, kBadJson},
        {"kid missing", R"({"v":1,"payload":")" + pay + R"(","sig":")" + sig + R"("})", 0, kBadJson},
        {"payload padded", envelope("a1", "2", pay + "=", sig), 0, kBadJson},
        {"payload with a space", envelope("a1", "2", " " + pay, sig), 0, kBadJson},
        {"payload 4n+1 long", envelope("a1", "2", "AAAAA", sig), 0, kBadJson},
        {"v 2, before the key", envelope("zz", "2", pay, sig), 0, kBadVersion},
        {"kid in another case", envelope("A1", "1", pay, sig), 0, kUnknownKid},
        {"63-byte signature", envelope("a1", "1", pay, feedtest::base64Url(signer.sign(good).substr(0, 63))), 0, kBadSignature},
        {"65-byte signature", envelope("a1", "1", pay, feedtest::base64Url(signer.sign(good) + "x")), 0, kBadSignature},
        {"the other key's id", envelope("b2", "1", pay, sig), 0, kBadSignature},
        {"one payload byte changed", envelope("a1", "1", feedtest::base64Url(feedtest::payload(4, kIssued, kExpires)), sig), 0, kBadSignature},
        {"truncated payload", envelope("a1", "1", pay.substr(0, pay.size() - 4), sig), 0, kBadSignature},
        {"six items", signer.envelope(feedtest::payload(3, kIssued, kExpires, six)), 0, kBadPayload},
        {"rev -1", signer.envelope(feedtest::payload(-1, kIssued, kExpires)), 0, kBadPayload},
        {"issued with fractions", signer.envelope(feedtest::payload(3, "2026-01-10T00:00:00.5Z", kExpires)), 0, kBadPayload},
        {"issued with an offset", signer.envelope(feedtest::payload(3, "2026-01-10T00:00:00+01", kExpires)), 0, kBadPayload},
        {"enabled a number", signer.envelope(R"({"rev":3,"issued":"2026-01-10T00:00:00Z","expires":"2026-02-05T00:00:00Z","enabled":1,"items":[]})"), 0, kBadPayload},
        {"payload not UTF-8", signer.envelope("{\"x\":\"\xff\"}"), 0, kBadPayload},
        {"lifetime 30 days and a second, also expired", signer.envelope(feedtest::payload(1, "2025-12-01T00:00:00Z", "2025-12-31T00:00:01Z")), 9, kLifetimeTooLong},
        {"expires now, also a rollback", expired, 5, kExpired},
        {"rev below the held one", signer.envelope(feedtest::payload(3, kIssued, kExpires)), 4, kRevRollback},
    };
    for (const auto& row : rows) {
        // A rejected feed reports revision 0 and no items, even when the failing step came after
        // the payload was read, so nothing of it can be taken over by mistake.
        const Feed feed = verify(row.body, row.heldRev);
        EXPECT_EQ(feed.reject, row.expected) << row.name << ": " << reasonName(feed.reject);
        EXPECT_FALSE(feed.accepted) << row.name;
        EXPECT_TRUE(feed.items.empty());
        EXPECT_EQ(feed.rev, 0);
    }
    EXPECT_EQ(reasonName(kRevRollback), "rev_rollback");
    EXPECT_EQ(reasonName(kTooLarge), "too_large");
    // Zero stands for no rejection and has no name.
    EXPECT_EQ(reasonName(0), "");

    // The edges that pass.
    EXPECT_TRUE(verify(signer.envelope(feedtest::payload(1, "2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z"))).accepted)
        << "a lifetime of exactly 30 days";
    // Only a lower revision is a rollback, so fetching the same feed again is fine.
    EXPECT_TRUE(verify(signer.envelope(feedtest::payload(3, kIssued, kExpires)), 3).accepted) << "the same revision";
    std::string padded = signer.envelope(feedtest::payload(3, kIssued, kExpires));
    // Needs an envelope shorter than the limit, as the unsigned subtraction would wrap otherwise.
    // Trailing spaces change neither the JSON nor the signed payload.
    padded.append(32768 - padded.size(), ' ');
    EXPECT_TRUE(verify(padded).accepted) << "exactly 32768 bytes";
}

TEST_F(Feeds, DisabledFeedIsAcceptedWithNoItems)
{
    // The item itself is valid, so it is the false flag that empties the list. The revision is
    // still reported, which lets a disabled feed replace an older one.
    const Feed feed = verify(signer.envelope(feedtest::payload(9, kIssued, kExpires, json::array({feedtest::item("x")}), false)));
    EXPECT_TRUE(feed.accepted);
    EXPECT_EQ(feed.rev, 9);
    EXPECT_TRUE(feed.items.empty());
}

TEST_F(Feeds, InvalidItemsAreDroppedNotTheFeed)
{
    // Starts from a valid item and changes one thing, so a dropped item points to the one rule it
    // breaks.
    auto with = [](const std::string& id, const std::function<void(json&)>& change) {
        json i = feedtest::item(id);
        change(i);
        return i;
    };
    // Only the two "keep-1" items are valid. The limits are passed by one: an id of 49 characters
    // and a title of 61. A link needs a label, a label may not be empty, English text is required,
    // and a bound such as "1.0" is refused as a version.
    const json items = json::array({
        feedtest::item("keep-1"),
        with("local-x", [](json&) {}),
        with(std::string(49, 'a'), [](json&) {}),
        with("Upper", [](json&) {}),
        with("link-no-label", [](json& i) { i["link"] = "https://sonvale.net/x"; }),
        with("bad-label", [](json& i) { i["text"]["en"]["link_label"] = ""; }),
        with("long-title", [](json& i) { i["text"]["en"]["title"] = std::string(61, 'x'); }),
        with("lf-title", [](json& i) { i["text"]["en"]["title"] = "a\nb"; }),
        with("no-en", [](json& i) { i["text"] = {{"de", {{"title", "T"}, {"body", "B"}}}}; }),
        with("bad-target", [](json& i) { i["targets"]["plugin-win"] = {{"min", "1.0"}}; }),
        with("end-before-start", [](json& i) { i["end"] = "2025-01-01T00:00:00Z"; }),
        with("keep-1", [](json&) {}),
    });
    // Five items at most per feed: split over three feeds.
    std::vector<std::string> kept;
    // The 12 items go out as 5, 5 and 2. Sent together they would be rejected as too many, and no
    // single item rule would be tested.
    for (std::size_t from = 0; from < items.size(); from += 5) {
        json part = json::array();
        for (std::size_t i = from; i < std::min(items.size(), from + 5); ++i)
            part.push_back(items[i]);
        for (const auto& id : idsOf(part))
            kept.push_back(id);
    }
    // The id appears twice because the copies sit in the first and third feeds; duplicates are
    // looked for within one feed.
    EXPECT_EQ(kept, (std::vector<std::string>{"keep-1", "keep-1"})) << "each part keeps only its valid items";
    EXPECT_EQ(idsOf(json::array({feedtest::item("dup"), with("dup", [](json& i) { i["severity"] = "critical"; })})),
              (std::vector<std::string>{"dup"}));
    // Checking ids cannot tell which duplicate survived, so the severity does: 0 belongs to the
    // first, unchanged item.
    const auto first = verify(signedItems(json::array({feedtest::item("dup"), with("dup", [](json& i) { i["severity"] = "critical"; })})));
    EXPECT_EQ(first.items[0].severity, 0) << "the first stays";

    // These sit on the allowed side of the same rules: a line break is fine in a body though not
    // in a title, and a target name that is not known may hold any value, here the number 5.
    const json good = json::array({
        with("cjk-title", [](json& i) { i["text"]["ja"] = {{"title", std::string("\xe6\x97\xa5") + std::string()}, {"body", "B"}}; }),
        with("lf-body", [](json& i) { i["text"]["en"]["body"] = "line\nline"; }),
        with("linked", [](json& i) {
            i["link"] = "https://sonvale.net/news";
            i["text"]["en"]["link_label"] = "Read";
        }),
        with("title-60", [](json& i) {
            std::string t;
            // Sixty characters of three bytes each make 180 bytes, so this passes only if the
            // title limit counts characters.
            for (int k = 0; k < 60; ++k)
                t += "\xe6\x97\xa5";
            i["text"]["en"]["title"] = t;
        }),
        with("unknown-target", [](json& i) { i["targets"]["plugin-linux"] = 5; }),
    });
    EXPECT_EQ(idsOf(good), (std::vector<std::string>{"cjk-title", "lf-body", "linked", "title-60", "unknown-target"}));
}

TEST(LinkAllowList, HostsPathsAndQueries)
{
    struct Row {
        const char* link;
        bool allowed;
    };
    // Scheme and host ignore case, but a port, user name, backslash or space is refused, and the
    // host must match as a whole. For the app stores the app is checked too: one more digit on the
    // id fails, while a further path part is fine. The query's id is found after percent-decoding
    // and in any position, but not inside the fragment.
    const Row rows[] = {
        {"https://sonvale.net/news/1", true},
        {"HTTPS://WWW.Sonvale.net/", true},
        {"https://sonvale.net", true},
        {"http://sonvale.net/", false},
        {"https://sonvale.net:443/", false},
        {"https://user@sonvale.net/", false},
        {"https://sonvale.net\\@evil.example/", false},
        {"https://sonvale.net.evil.example/", false},
        {"https://evil.example/#https://sonvale.net/", false},
        {"https://sonvale.net/a b", false},
        {"javascript:alert(1)", false},
        {"", false},
        {"https://apps.apple.com/app/id6470000222", true},
        {"https://apps.apple.com/app/id6470000222/reviews", true},
        {"https://apps.apple.com/app/id64700002220", false},
        {"https://apps.apple.com/app/other", false},
        {"https://play.google.com/store/apps/details?id=net.sonvale.listener", true},
        {"https://play.google.com/store/apps/details?hl=en&id=net%2Esonvale%2Elistener", true},
        {"https://play.google.com/store/apps/details?%69d=net.sonvale.listener#x", true},
        {"https://play.google.com/store/apps/details?id=net.sonvale.listener.evil", false},
        {"https://play.google.com/store/apps/details/?id=net.sonvale.listener", false},
        {"https://play.google.com/store/apps/details?=net.sonvale.listener", false},
        {"https://play.google.com/store/apps/details#?id=net.sonvale.listener", false},
    };
    // The whole link is tested as text, so a refused one needs no parsing by the caller.
    for (const auto& row : rows)
        EXPECT_EQ(linkAllowed(row.link), row.allowed) << row.link;
}

// Selection depends on the client and the time, unlike the item rules, so all five items pass
// verification and are filtered afterwards.
TEST_F(Feeds, SelectionForThePlugin)
{
    auto with = [](const std::string& id, const std::function<void(json&)>& change) {
        json i = feedtest::item(id);
        change(i);
        return i;
    };
    // The first item replaces the whole target list, so the Mac plugin is no longer in it. The
    // next two change only the Mac entry and keep the rest.
    const json items = json::array({
        with("win-only", [](json& i) { i["targets"] = {{"plugin-win", json::object()}}; }),
        with("min-23", [](json& i) { i["targets"]["plugin-mac"] = {{"min", "1.0.23"}}; }),
        with("max-22", [](json& i) {
            i["targets"]["plugin-mac"] = {{"max", "1.0.22"}};
            i["start"] = "2026-01-02T00:00:00Z";
        }),
        with("crit", [](json& i) {
            i["severity"] = "critical";
            i["tier"] = "plugin";
        }),
        with("app-tier", [](json& i) { i["tier"] = "app"; }),
    });
    const Feed feed = verify(signedItems(items));
    ASSERT_EQ(feed.items.size(), 5u);
    Client client{"plugin-mac", "1.0.22", 2, ""};
    auto ids = [&](const std::vector<Item>& list) {
        std::vector<std::string> out;
        for (const auto& i : list)
            out.push_back(i.id);
        return out;
    };
    // For version 1.0.22, a minimum of 1.0.23 is too high while a maximum of 1.0.22 includes it.
    // The critical item comes first although the feed lists it later.
    EXPECT_EQ(ids(select(feed, client, kNow, {})), (std::vector<std::string>{"crit", "max-22"}));
    // Ids in the last argument are left out, unless the item is critical.
    EXPECT_EQ(ids(select(feed, client, kNow, {"crit", "max-22"})), (std::vector<std::string>{"crit"})) << "critical stays";
    // The start is inclusive. "max-22" is missing here because it starts a day later.
    EXPECT_EQ(ids(select(feed, client, at("2026-01-01T00:00:00Z"), {})), (std::vector<std::string>{"crit"})) << "start == now";
    // The end is exclusive, so an item is gone at the very moment it ends.
    EXPECT_TRUE(select(feed, client, at("2026-02-01T00:00:00Z"), {}).empty()) << "end == now";
    // A version that cannot be read meets neither a minimum nor a maximum, so "max-22" goes. Items
    // without bounds are not affected.
    client.version = "1.0.x";
    EXPECT_EQ(ids(select(feed, client, kNow, {})), (std::vector<std::string>{"crit"})) << "a bound needs a version";

    const auto item = select(feed, {"plugin-mac", "1.0.22", 2, ""}, kNow, {})[0];
    // The feed's seconds become milliseconds in the selected item.
    EXPECT_EQ(item.startMs, at("2026-01-01T00:00:00Z") * 1000);
    EXPECT_EQ(item.endMs, at("2026-02-01T00:00:00Z") * 1000);
}

TEST_F(Feeds, OrderAndLanguageFallback)
{
    // Each title begins with its language, so one list of titles shows both the order and the text
    // chosen.
    auto texted = [](const std::string& id, const std::string& severity, const char* start) {
        json i = feedtest::item(id, severity);
        i["start"] = start;
        i["text"]["pt-BR"] = {{"title", "pt-br " + id}, {"body", "b"}};
        i["text"]["de"] = {{"title", "de " + id}, {"body", "b"}};
        return i;
    };
    // "b" is listed before "a" with the same start, which shows that the tie is settled by id and
    // not by feed order.
    const Feed feed = verify(signedItems(json::array({texted("b", "info", "2026-01-03T00:00:00Z"), texted("a", "info", "2026-01-03T00:00:00Z"),
                                                       texted("c", "info", "2026-01-05T00:00:00Z"), texted("d", "important", "2026-01-01T00:00:00Z")})));
    auto titles = [&](const std::string& language) {
        std::vector<std::string> out;
        for (const auto& i : select(feed, {"plugin-mac", "1.0.22", 2, language}, kNow, {}))
            out.push_back(i.title);
        return out;
    };
    // Severity comes first, so "d" leads despite the earliest start; then the newest start ("c"),
    // then the id. "pt_BR" finds "pt-BR", so an underscore counts as a hyphen.
    EXPECT_EQ(titles("pt_BR"), (std::vector<std::string>{"pt-br d", "pt-br c", "pt-br a", "pt-br b"}));
    // With no text for "de-AT" the plain language "de" is used. "fr" and an empty language have
    // neither and fall back to English.
    EXPECT_EQ(titles("de-AT"), (std::vector<std::string>{"de d", "de c", "de a", "de b"}));
    EXPECT_EQ(titles("fr"), (std::vector<std::string>{"Title d", "Title c", "Title a", "Title b"}));
    EXPECT_EQ(titles(""), (std::vector<std::string>{"Title d", "Title c", "Title a", "Title b"}));
}

TEST(ActiveAnnouncements, ActiveTitleBarAndFind)
{
    const std::int64_t now = 1'000'000;
    auto item = [&](const char* id, int severity, std::int64_t end, const char* title = "T") {
        Item i;
        i.id = id;
        i.severity = severity;
        i.title = title;
        i.endMs = end;
        return i;
    };
    // "ended" ends exactly at now and "untitled" has an empty title; both are dropped.
    const std::vector<Item> items = {item("info", 0, now + 1000), item("critA", 2, now + 1000), item("critB", 2, now + 1000),
                                     item("ended", 1, now), item("untitled", 1, now + 1000, ""), item("imp", 1, now + 1000)};
    // Of the two listed ids only "imp" disappears, because "critB" has severity 2. The rest are
    // ordered by falling severity, with "critA" and "critB" keeping their input order.
    const auto kept = active(items, {"imp", "critB"}, now);
    std::vector<std::string> ids;
    for (const auto& i : kept)
        ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"critA", "critB", "info"}));
    ASSERT_NE(titleBarItem(kept), nullptr);
    // The title bar passes over the two critical items at the front and takes the severity 0 one.
    // An item of severity 1 on its own gives null, as the next check shows.
    EXPECT_EQ(titleBarItem(kept)->id, "info");
    EXPECT_EQ(titleBarItem({item("imp", 1, now + 1)}), nullptr);
    // The result is a pointer into the list, so the list has to outlive it. Ids match by exact
    // case.
    EXPECT_EQ(find(kept, "critB")->id, "critB");
    EXPECT_EQ(find(kept, "CRITB"), nullptr);
}

TEST(SeenTracker, OneSecondOnScreenOrOpened)
{
    SeenTracker t;
    // The second argument is the time in milliseconds, and the first update that lists an id
    // starts its clock. The limit is inclusive: 999 is too early and 1000 counts.
    t.update({"a"}, 0);
    t.update({"a"}, 999);
    EXPECT_TRUE(t.seen().empty());
    t.update({"a"}, 1000);
    EXPECT_EQ(t.seen(), (std::vector<std::string>{"a"}));

    t.update({"b"}, 0);
    // Leaving the screen throws away the 500 ms gathered so far. The clock restarts at 1200, so
    // 2199 is still one millisecond short and 2200 is enough; adding up both visits would have
    // counted it earlier.
    t.update({}, 500);
    t.update({"b"}, 1200);
    t.update({"b"}, 2199);
    EXPECT_TRUE(t.isPending("b"));
    t.update({"b"}, 2200);
    EXPECT_EQ(t.seen(), (std::vector<std::string>{"a", "b"}));

    // Opening counts at once, with no time on screen, as "c" shows. An empty id is ignored and one
    // already seen is not added twice, so the list keeps the order in which ids were first seen.
    t.opened("");
    t.opened("a");
    t.opened("c");
    EXPECT_EQ(t.seen(), (std::vector<std::string>{"a", "b", "c"}));
}
