#pragma once
// The one way the plug-in opens a web address: after an allow-list check of
// scheme, host and characters, xdg-open runs through posix_spawn with the
// address as its one argument. No shell ever sees the address (JUCE 7's own
// opener passes it to /bin/sh).
// Thread: any. Children are reaped without waiting: each call first collects
// the openers that have finished since the last one.
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::platform {

struct UrlPolicy {
    std::vector<std::string> schemes; // lower case, without "://"
    std::vector<std::string> hosts;   // lower case, exact match
    std::size_t maxLength = 2048;
};

// True when `url` is scheme "://" host [path/query/fragment] with a scheme
// and host of the policy (compared without regard to case), no user info
// and no port, and only the characters A-Z a-z 0-9 - . _ ~ / ? = & + # % :
// after the host, each "%" followed by two hex digits that encode a
// printable byte. Quotes, spaces, ";", "$", "(", ")", "`", "\", "|", "<",
// ">" and control characters are refused.
[[nodiscard]] bool isAllowedUrl(std::string_view url, const UrlPolicy& policy);

enum class OpenResult { opened, refused, failed };

// Checks `url` and, when allowed, starts the opener program with argv
// { "xdg-open", url }, the caller's environment, stdin from /dev/null, no
// descriptor above 2 inherited and default signal handling. Does not wait.
OpenResult openUrl(std::string_view url, const UrlPolicy& policy);

// Starts a program of the caller's choosing (an absolute path, no
// arguments) the same way, for the system's settings tools. Does not wait.
OpenResult launchProgram(const std::string& absolutePath);

// The opener program's absolute path: the first of /usr/bin/xdg-open and
// /usr/local/bin/xdg-open that is executable, or the test's override.
// Tests only: an empty path restores the search.
void setOpenerProgramForTests(const std::string& absolutePath);

// Collects the openers that have finished; with `wait`, waits for every one
// started so far (tests). The module's exit hook collects without waiting:
// an opener may stay until the browser it started is closed.
void reapOpenedChildren(bool wait);

} // namespace sonvale::platform
