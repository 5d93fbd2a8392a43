#pragma once
// One line per event to the system log (syslog) and/or standard error.
//
// The plug-in runs inside someone else's process, so this never calls
// openlog() or changes any process-wide logging state: lines go to the
// default facility with our own "[Sonvale] ..." prefix already in the text.
// Where no system logger listens (no /dev/log: containers, many CI hosts)
// syslog() would drop them silently, so system-log lines go to stderr
// instead; that is decided once per process, at the first line.
// Debug lines (per-second counters, the steps of a stop) are written only
// when the environment variable SONVALE_DEBUG_LOG is 1, true or yes when the
// process writes its first debug line; test captures see them always.
// Thread: any. Lines are written whole; no allocation beyond the line itself.
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::log {

enum class Level { debug, info, notice, warning, error };

// Where a line goes. The daemon and most plug-in components use the system
// log; the LAN server and the AAC codec write to stderr; some write to both.
enum class Dest : unsigned { systemLog = 1, standardError = 2, both = 3 };

void write(Level level, Dest dest, std::string_view line);
void writef(Level level, Dest dest, const char* format, ...) __attribute__((format(printf, 3, 4)));
void vwritef(Level level, Dest dest, const char* format, va_list args);

// Decides again whether a system logger listens, at `socketPath` instead of
// /dev/log. Tests only.
void decideSystemLogForTesting(const char* socketPath);
// Whether system-log lines currently go to syslog (false: to stderr).
bool systemLoggerPresent();
// Whether debug lines are written; the ForTesting call reads
// SONVALE_DEBUG_LOG again.
bool debugLinesEnabled();
void decideDebugLinesForTesting();

// Outside text fit for a log line (URLs, names, paths, environment values,
// a peer's or server's words): at most maxBytes of it, bytes outside
// printable ASCII and "\" written as \xNN, "..." when cut. Every outside
// text that reaches a line goes through here, so none can start a line of
// its own or reach a terminal as an escape sequence.
inline constexpr std::size_t kEscapedTextBytes = 64;
// For texts that carry a prefix of ours (an error text, a socket error).
inline constexpr std::size_t kEscapedErrorBytes = 160;
// What passes unescaped. readableUtf8 also keeps the well-formed UTF-8 of
// characters from U+00A0 up (names a person reads: accents, CJK, Arabic),
// never C1 controls, the bidi controls that reorder what a reader sees, the
// line and paragraph separators, or characters that show nothing (zero-width
// spaces, the byte-order mark, tag characters ...; ZWJ, ZWNJ and variation
// selectors stay); a cut never splits a kept character.
enum class Keep { printableAscii, readableUtf8 };
std::string escaped(std::string_view text, std::size_t maxBytes = kEscapedTextBytes,
                    Keep keep = Keep::printableAscii);

struct Entry {
    Level level;
    Dest dest;
    std::string line;
};

// Test sink: while one is alive, every line is also recorded here.
// Captures nest; each sees the lines written during its own lifetime.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Entry> entries() const;
    // Number of recorded lines that contain `text`.
    int count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }
    void clear();

    struct Impl;

private:
    Impl* impl;
};

} // namespace sonvale::log
