// The announcement feed's verifier and selection over hostile bytes. The
// first byte picks the road: the bytes as a whole envelope, or the bytes as
// a payload signed with a key made at start-up, so the payload and item
// rules are reached past the signature.
#include "plugin/online/AnnounceFeed.h"
#include "tests/plugin/online/FeedSigner.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace sonvale::announce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const feedtest::Signer signer("a1");
    static const std::vector<KeyEntry> keys{signer.entry()};
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string body = (data[0] & 1) != 0 ? signer.envelope(rest) : rest;
    const std::int64_t now = 1768435200; // 2026-01-15
    const Feed feed = verifyFeed(body, keys, now, data[0] >> 4);
    for (const char* language : {"", "pt_BR", "de-AT"})
        (void)select(feed, {"plugin-mac", "1.0.22", 2, language}, now, {"a", "b"});
    (void)linkAllowed(rest);
    (void)parseTimestamp(rest);
    (void)decodeBase64Url(rest);
    return 0;
}
