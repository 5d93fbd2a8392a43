#pragma once
// The relay session token: 32 lowercase hexadecimal characters made once per
// Remote start from the system's random source, and the rule for adopting a
// replacement the relay offers.
// Thread: any.
#include <optional>
#include <string>

namespace sonvale::relaysession {

// Nothing when the random source cannot be read: the start fails rather
// than fall back on a predictable token.
std::optional<std::string> makeSessionToken();

// The same from another source file (tests).
std::optional<std::string> makeSessionTokenFrom(const char* randomSourcePath);

// True when the relay's `offered` token replaces `current`: different, 1 to
// 128 characters of hexadecimal digits (either case) and "-", with at least
// 32 hexadecimal digits.
bool adoptsToken(const std::string& offered, const std::string& current);

} // namespace sonvale::relaysession
