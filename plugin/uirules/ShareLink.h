#pragma once
// The share link of a Remote stream's six-digit code: the short-link base,
// "/s/" and the code with surrounding white space trimmed (a leading zero is
// part of the code). Pure; any thread.
#include <string>
#include <string_view>

namespace sonvale::uirules {

[[nodiscard]] std::string trimmedCode(std::string_view code);
// Empty when the trimmed code is empty.
[[nodiscard]] std::string shareLinkFor(std::string_view code);

} // namespace sonvale::uirules
