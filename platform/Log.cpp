#include "platform/Log.h"

#include "helper/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace sonvale::log {

struct Capture::Impl {
    mutable std::mutex mutex; // guards entries
    std::vector<Entry> entries;
};

namespace {

std::mutex& capturesMutex()
{
    static std::mutex m;
    return m;
}

std::vector<Capture::Impl*>& captures() // guarded by capturesMutex()
{
    static auto* v = new std::vector<Capture::Impl*>(); // never destroyed: any thread may log at exit
    return *v;
}

int syslogPriority(Level level)
{
    switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::warning: return LOG_WARNING;
    case Level::error: return LOG_ERR;
    }
    return LOG_NOTICE;
}

// Whether a logger accepts connections on the socket syslog() writes to.
bool loggerListensAt(const char* path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, path);
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (ok)
            return true;
    }
    return false;
}

// 0 undecided, 1 syslog, 2 stderr.
std::atomic<int> systemLogRoute{0};

bool useSyslog()
{
    int route = systemLogRoute.load(std::memory_order_acquire);
    if (route == 0) {
        const int decided = loggerListensAt("/dev/log") ? 1 : 2;
        systemLogRoute.compare_exchange_strong(route, decided);
        route = systemLogRoute.load(std::memory_order_acquire);
    }
    return route == 1;
}

// Debug lines reach the system log and stderr only when SONVALE_DEBUG_LOG
// is 1, true or yes; decided once per process, at the first debug line.
// 0 undecided, 1 on, 2 off.
std::atomic<int> debugRoute{0};

bool debugFromEnvironment()
{
    const char* value = std::getenv("SONVALE_DEBUG_LOG");
    if (value == nullptr)
        return false;
    return std::strcmp(value, "1") == 0 || strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0;
}

bool debugLinesOn()
{
    int route = debugRoute.load(std::memory_order_acquire);
    if (route == 0) {
        debugRoute.compare_exchange_strong(route, debugFromEnvironment() ? 1 : 2);
        route = debugRoute.load(std::memory_order_acquire);
    }
    return route == 1;
}

void writeStderr(std::string_view line)
{
    std::string text(line);
    text.push_back('\n');
    // One write() so lines from several threads never interleave.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

} // namespace

void decideSystemLogForTesting(const char* socketPath)
{
    systemLogRoute.store(loggerListensAt(socketPath) ? 1 : 2);
}

bool systemLoggerPresent()
{
    return useSyslog();
}

void decideDebugLinesForTesting()
{
    debugRoute.store(debugFromEnvironment() ? 1 : 2);
}

bool debugLinesEnabled()
{
    return debugLinesOn();
}

void write(Level level, Dest dest, std::string_view line)
{
    const auto bits = level == Level::debug && !debugLinesOn() ? 0u : static_cast<unsigned>(dest);
    bool toStderr = (bits & static_cast<unsigned>(Dest::standardError)) != 0;
    if (bits & static_cast<unsigned>(Dest::systemLog)) {
        if (useSyslog())
            syslog(syslogPriority(level), "%.*s", static_cast<int>(line.size()), line.data());
        else
            toStderr = true; // once, also for lines meant for both
    }
    if (toStderr)
        writeStderr(line);

    std::lock_guard lock(capturesMutex());
    for (auto* c : captures()) {
        std::lock_guard entriesLock(c->mutex);
        c->entries.push_back({level, dest, std::string(line)});
    }
}

void vwritef(Level level, Dest dest, const char* format, va_list args)
{
    char stackBuffer[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<size_t>(n) < sizeof stackBuffer) {
        va_end(copy);
        write(level, dest, std::string_view(stackBuffer, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    big.resize(static_cast<size_t>(n));
    write(level, dest, big);
}

void writef(Level level, Dest dest, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwritef(level, dest, format, args);
    va_end(args);
}

namespace {

// Characters that show nothing where they are pasted, so a name may hide
// one: Unicode's Default_Ignorable_Code_Point (its ranges as Unicode 15
// derives them, the ones not assigned yet included; the tests hold them to
// ICU's property) and the Hangul fillers, which show as blanks. The joiners
// (ZWJ, ZWNJ) and the variation selectors shape what a person reads (emoji,
// Indic and Arabic letters, Mongolian) and stay.
bool invisible(char32_t cp)
{
    static constexpr std::pair<char32_t, char32_t> kIgnorable[] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    const bool kept = cp == 0x200C || cp == 0x200D || (cp >= 0x180B && cp <= 0x180D) || cp == 0x180F
                      || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
    if (kept)
        return false;
    const bool hangulFiller = cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0;
    // Not default-ignorable, yet format controls that show nothing: the interlinear annotation marks.
    const bool annotation = cp >= 0xFFF9 && cp <= 0xFFFB;
    for (const auto& [lo, hi] : kIgnorable)
        if (cp >= lo && cp <= hi)
            return true;
    return hangulFiller || annotation;
}

// The length of the well-formed UTF-8 character at `at` that a reader may
// see as it is, or 0 when its bytes are to be escaped: not UTF-8, a C1
// control, text that reorders or breaks what follows it where it is pasted
// (bidi controls, line and paragraph separators), or one that is invisible.
std::size_t readableCharacterAt(std::string_view text, std::size_t at)
{
    const auto length = helper::utf8SeqLen(text.data(), text.size(), at);
    if (length < 2)
        return 0;
    char32_t cp = static_cast<unsigned char>(text[at]) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        cp = cp << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    const bool layout = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E)
                        || (cp >= 0x2066 && cp <= 0x2069);
    return layout || invisible(cp) ? 0 : length;
}

} // namespace

std::string escaped(std::string_view text, std::size_t maxBytes, Keep keep)
{
    std::string out;
    const std::size_t n = std::min(text.size(), maxBytes);
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (keep == Keep::readableUtf8 && c >= 0x80) {
            if (const auto length = readableCharacterAt(text, i); length > 0) {
                if (length > n - i)
                    break; // the cut falls inside it
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
        ++i;
    }
    if (text.size() > i)
        out += "...";
    return out;
}

Capture::Capture() : impl(new Impl)
{
    std::lock_guard lock(capturesMutex());
    captures().push_back(impl);
}

Capture::~Capture()
{
    {
        std::lock_guard lock(capturesMutex());
        auto& v = captures();
        v.erase(std::remove(v.begin(), v.end(), impl), v.end());
    }
    delete impl;
}

std::vector<Entry> Capture::entries() const
{
    std::lock_guard lock(impl->mutex);
    return impl->entries;
}

int Capture::count(std::string_view text) const
{
    std::lock_guard lock(impl->mutex);
    return static_cast<int>(std::count_if(impl->entries.begin(), impl->entries.end(),
        [&](const Entry& e) { return e.line.find(text) != std::string::npos; }));
}

void Capture::clear()
{
    std::lock_guard lock(impl->mutex);
    impl->entries.clear();
}

} // namespace sonvale::log
