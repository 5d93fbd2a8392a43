#pragma once
// The signed announcement feed: envelope and signature check (Ed25519 over
// the decoded payload, one of the built-in public keys), freshness and
// revision, strict item rules with the link allow-list, and the selection of
// the items for one client at one time. Everything is a function of its
// arguments; anything that does not fit is rejected or dropped, never
// repaired.
// Thread: any. No JUCE.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonvale::announce {

struct KeyEntry {
    std::string id;
    std::string publicKey; // standard base64 of the 32 raw key bytes
};
// "a1" and "b2", the release's settings.
std::vector<KeyEntry> productionKeys();

enum Reject : int {
    kNone = 0,
    kTooLarge = 1,
    kBadJson = 2,
    kBadVersion = 3,
    kUnknownKid = 4,
    kBadSignature = 5,
    kBadPayload = 6,
    kLifetimeTooLong = 7,
    kExpired = 8,
    kRevRollback = 9,
};
std::string reasonName(int reject);

inline constexpr std::size_t kMaxEnvelopeBytes = 32768;

struct Text {
    std::string title, body, linkLabel;
};

struct VersionRange {
    bool hasMin = false, hasMax = false;
    int min[3] = {0, 0, 0};
    int max[3] = {0, 0, 0};
};

struct FeedItem {
    std::string id;
    int severity = 0;
    std::int64_t start = 0, end = 0;
    int tier = 0;
    std::map<std::string, VersionRange> targets;
    std::map<std::string, Text> texts; // lower-cased language tag
    std::string link;
};

struct Feed {
    bool accepted = false;
    Reject reject = kNone;
    std::int64_t rev = 0;
    std::vector<FeedItem> items;
};

using ClientTier = int;

struct Client {
    std::string target;   // "plugin-mac"
    std::string version;  // "1.0.22"
    ClientTier tier = 0;
    std::string language; // "pt_BR", "de-AT", "" (English)
};

// One announcement ready for display.
struct Item {
    std::string id;
    int severity = 0; // 0 info, 1 important, 2 critical
    std::string title, body, linkLabel, link;
    std::int64_t startMs = 0, endMs = 0; // milliseconds since 1970
};

Feed verifyFeed(const std::string& body, const std::vector<KeyEntry>& keys, std::int64_t nowSeconds, std::int64_t heldRev);
std::vector<Item> select(const Feed& feed, const Client& client, std::int64_t nowSeconds,
                         const std::vector<std::string>& dismissedIds);
bool linkAllowed(const std::string& link);
bool ed25519Verify(const unsigned char* publicKey, const unsigned char* message, std::size_t length,
                   const unsigned char* signature);

// Helpers, exposed for their tests.
std::optional<std::string> decodeBase64Url(const std::string& text);
bool isWellFormedUtf8(const std::string& text);
// "YYYY-MM-DDTHH:MM:SSZ" to seconds since 1970.
std::optional<std::int64_t> parseTimestamp(const std::string& text);

} // namespace sonvale::announce
