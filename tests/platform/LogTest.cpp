/*
 * Exercises the log from the outside: which lines a capture sees, where lines go with and without
 * a system logger, when debug lines pass, and how outside text is escaped. Tests that check lines
 * read them back from a Capture, and those that check destinations run their writes inside
 * stderrOf, which returns what reached descriptor 2. The choice of system log and the debug switch
 * outlast a single write, so a test sets its condition, calls the matching decide function and
 * only then writes. The escaping tests need no such setup: they compare returned strings byte for
 * byte, the last one against ICU's character data.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

using sonvale::log::Capture;
using sonvale::log::Dest;
using sonvale::log::Level;

TEST(Log, CaptureSeesOnlyLinesWrittenWhileAlive)
{
    // No Capture of this test exists yet, so this line must be missing from outer.
    sonvale::log::write(Level::info, Dest::systemLog, "[Sonvale] before");
    Capture outer;
    sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] %s=%d", "value", 7);
    {
        // Captures nest: the inner one starts empty and counts only its own line, while outer goes
        // on collecting. After inner is gone outer must still record, so it ends with three lines:
        // the error, "inner" and "after".
        Capture inner;
        sonvale::log::write(Level::debug, Dest::systemLog, "[Sonvale] inner");
        EXPECT_EQ(inner.entries().size(), 1u);
    }
    sonvale::log::write(Level::debug, Dest::systemLog, "[Sonvale] after");

    auto e = outer.entries();
    // ASSERT rather than EXPECT, because e[0] below would read past the end of an empty vector.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].line, "[Sonvale] value=7");
    EXPECT_EQ(e[0].level, Level::error);
    EXPECT_FALSE(outer.contains("before"));
}

TEST(Log, LongFormattedLineIsNotTruncated)
{
    Capture c;
    // With the 10-character prefix and the "!" the finished line is 2011 characters; the closing
    // "!" shows that the tail survived.
    std::string big(2000, 'x');
    sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] %s!", big.c_str());
    ASSERT_EQ(c.entries().size(), 1u);
    EXPECT_EQ(c.entries()[0].line, "[Sonvale] " + big + "!");
}

TEST(Log, ConcurrentWritersLoseNoLine)
{
    // Declared before the threads and read after the joins, so the capture is alive for each write
    // and nobody writes while the entries are counted.
    Capture c;
    std::vector<std::thread> threads;
    // The lambda copies t, since the loop changes it while earlier threads are already running.
    // Four threads of 250 lines give the 1000 expected below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i)
                sonvale::log::writef(Level::debug, Dest::systemLog, "[Sonvale] t%d", t);
        });
    // Joining is also required before the vector goes: destroying a std::thread that is still
    // joinable ends the process.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(c.entries().size(), 1000u);
}

// Everything written to stderr while it runs.
std::string stderrOf(const std::function<void()>& body)
{
    // Text buffered before the swap belongs to the old stderr and must not turn up in the result.
    std::fflush(stderr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "pipe failed";
    // Keeps the real stderr open under another number while descriptor 2 points at the pipe, so it
    // can be put back afterwards.
    const int saved = dup(STDERR_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    // Nothing reads the pipe until body returns, so body may write no more than the pipe can hold;
    // beyond that its write would block forever. A few log lines fit easily.
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Read reports the end only once no write end is open. Restoring descriptor 2 closed one copy
    // and this closes the other; with either left open the loop below would hang.
    close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    return out;
}

TEST(Log, WithoutASystemLoggerSystemLinesGoToStderrOnce)
{
    // A bound datagram socket stands for a listening logger.
    char dir[] = "/tmp/sonvale-log-XXXXXX";
    // Replaces the X characters in place, which is why dir is a writable array and not a pointer
    // to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log";
    const int logger = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is 27 characters plus its terminator, so it fits sun_path; a longer directory
    // pattern would have to be checked against that array's size.
    std::strcpy(address.sun_path, path.c_str());
    // Datagram sockets take no listen call: once bound, the path can be connected to. Binding also
    // creates the socket file that the cleanup removes.
    ASSERT_EQ(bind(logger, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Row {
        std::string socketPath;
        bool present;
    };
    // The row without a logger runs first, so the second row also shows that the choice is made
    // anew and not kept from an earlier call.
    for (const auto& row : {Row{std::string(dir) + "/missing", false}, Row{path, true}}) {
        SCOPED_TRACE(row.socketPath);
        sonvale::log::decideSystemLogForTesting(row.socketPath.c_str());
        EXPECT_EQ(sonvale::log::systemLoggerPresent(), row.present);
        const auto err = stderrOf([] {
            sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale] SONVALE_TEST_AUTOSTART=wifi: system");
            sonvale::log::write(Level::notice, Dest::both, "[Sonvale] Bonjour: both");
            sonvale::log::write(Level::notice, Dest::standardError, "[Sonvale] EmbeddedServer: stderr");
        });
        const std::string systemLine = "[Sonvale] SONVALE_TEST_AUTOSTART=wifi: system\n";
        // Both sides are booleans: without a logger the line must be on stderr, with one it must
        // not be.
        EXPECT_EQ(err.find(systemLine) != std::string::npos, !row.present) << err;
        // First and last position agree when the line occurs once, but also when it is absent and
        // both are npos. The check that follows rules out the second case, so the two together
        // mean exactly once.
        EXPECT_EQ(err.find("[Sonvale] Bonjour: both\n"), err.rfind("[Sonvale] Bonjour: both\n")) << "never twice";
        EXPECT_NE(err.find("[Sonvale] Bonjour: both\n"), std::string::npos);
        EXPECT_NE(err.find("[Sonvale] EmbeddedServer: stderr\n"), std::string::npos);
    }
    // Closing the socket leaves its file behind, and rmdir fails on a directory that is not empty,
    // hence the unlink in between.
    close(logger);
    unlink(path.c_str());
    rmdir(dir);
}

// Debug lines (a drain's per-second counter, the steps of a stop) stay out of
// the log a DAW user reads unless SONVALE_DEBUG_LOG turns them on; notices
// and errors always go; a test capture sees every line.
TEST(Log, DebugLinesOnlyWhenTurnedOn)
{
    sonvale::log::decideSystemLogForTesting("/nonexistent/sonvale-log"); // system lines to stderr
    struct Row {
        const char* value; // nullptr: unset
        bool on;
    };
    // Unset, "0" and the empty string count as off; "1", "true" and "YES" as on.
    for (const auto& row : {Row{nullptr, false}, Row{"0", false}, Row{"", false}, Row{"1", true}, Row{"true", true},
                            Row{"YES", true}}) {
        SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
        if (row.value == nullptr)
            unsetenv("SONVALE_DEBUG_LOG");
        else
            setenv("SONVALE_DEBUG_LOG", row.value, 1);
        // Has to come after the environment change, as this call is what makes the row's value
        // count.
        sonvale::log::decideDebugLinesForTesting();
        EXPECT_EQ(sonvale::log::debugLinesEnabled(), row.on);
        // A new capture for each row, so the count at the end covers this row's four lines only.
        Capture c;
        const auto err = stderrOf([] {
            sonvale::log::write(Level::debug, Dest::systemLog, "[Sonvale] drain: 50 frames/sec, listeners=1");
            sonvale::log::write(Level::debug, Dest::both, "[Sonvale] stopPipeline: begin");
            sonvale::log::write(Level::notice, Dest::systemLog, "[Sonvale] streaming on port 5000");
            sonvale::log::write(Level::error, Dest::standardError, "[Sonvale] ERROR: failed");
        });
        // The two debug lines use different destinations, and with no system logger both would
        // land on stderr, so their absence can only come from the debug switch.
        EXPECT_EQ(err.find("frames/sec") != std::string::npos, row.on) << err;
        EXPECT_EQ(err.find("stopPipeline: begin") != std::string::npos, row.on) << err;
        EXPECT_NE(err.find("[Sonvale] streaming on port 5000\n"), std::string::npos);
        EXPECT_NE(err.find("[Sonvale] ERROR: failed\n"), std::string::npos);
        // With debug off two of the four lines never reach stderr, yet the capture still holds all
        // four.
        EXPECT_EQ(c.entries().size(), 4u);
    }
    // The last row leaves debug lines on. Unsetting the variable and then deciding again, in this
    // order, keeps that from leaking into tests that run later in the same process.
    unsetenv("SONVALE_DEBUG_LOG");
    sonvale::log::decideDebugLinesForTesting();
}

// Outside text as a log line and a pasted report carry it: no byte that a
// terminal or an editor acts on passes; the report keeps names a person reads.
TEST(Log, EscapedTextKeepsOnlyWhatIsSafeToShow)
{
    using sonvale::log::Keep;
    struct Row {
        const char* what;
        std::string text;
        std::string ascii;    // the log's form
        std::string readable; // the report's form
    };
    // Some literals are split, as in "\x9b" "31m", because a hex escape swallows every hex digit
    // after it. The backslash is itself escaped, so text that already contains the characters \x1B
    // cannot be mistaken for an escaped ESC byte. The two expected forms differ only in the last
    // two rows.
    const Row rows[] = {
        {"terminal sequences", "Mix \x1b[2J\x1b]2:pwn\x07", "Mix \\x1B[2J\\x1B]2:pwn\\x07", "Mix \\x1B[2J\\x1B]2:pwn\\x07"},
        {"line breaks, tab, DEL", "a\r\nb\tc\x7f", "a\\x0D\\x0Ab\\x09c\\x7F", "a\\x0D\\x0Ab\\x09c\\x7F"},
        {"a backslash", "C:\\mix", "C:\\x5Cmix", "C:\\x5Cmix"},
        {"C1 controls (CSI, NEL)", "a\xc2\x9b" "31m\xc2\x85", "a\\xC2\\x9B31m\\xC2\\x85", "a\\xC2\\x9B31m\\xC2\\x85"},
        {"not UTF-8: stray, cut, overlong, surrogate, too high", "\x80\xff|\xe6\x97|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80",
         "\\x80\\xFF|\\xE6\\x97|\\xC0\\xAF|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80",
         "\\x80\\xFF|\\xE6\\x97|\\xC0\\xAF|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80"},
        {"bidi override and isolate, line separator", "a\xe2\x80\xaeZ\xe2\x81\xa6|\xe2\x80\xa8",
         "a\\xE2\\x80\\xAEZ\\xE2\\x81\\xA6|\\xE2\\x80\\xA8", "a\\xE2\\x80\\xAEZ\\xE2\\x81\\xA6|\\xE2\\x80\\xA8"},
        {"accents, CJK, Hebrew, Arabic, emoji", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd7\x9e\xd7\x99 \xd8\xb9 \xf0\x9f\x8e\xa7",
         "Caf\\xC3\\xA9 \\xE6\\x97\\xA5\\xE6\\x9C\\xAC \\xD7\\x9E\\xD7\\x99 \\xD8\\xB9 \\xF0\\x9F\\x8E\\xA7",
         "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd7\x9e\xd7\x99 \xd8\xb9 \xf0\x9f\x8e\xa7"},
        {"no-break space", "a\xc2\xa0" "b", "a\\xC2\\xA0b", "a\xc2\xa0" "b"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The limit of 1000 is far above any row's length, so no cut mixes into these results.
        EXPECT_EQ(sonvale::log::escaped(r.text, 1000), r.ascii);
        EXPECT_EQ(sonvale::log::escaped(r.text, 1000, Keep::readableUtf8), r.readable);
    }
    // A cut counts the text's bytes and never splits a kept character.
    EXPECT_EQ(sonvale::log::escaped("ab\xe6\x97\xa5", 4, Keep::readableUtf8), "ab...");
    // The text is five bytes, two letters and one three-byte character. A limit equal to the
    // length cuts nothing and adds no dots.
    EXPECT_EQ(sonvale::log::escaped("ab\xe6\x97\xa5", 5, Keep::readableUtf8), "ab\xe6\x97\xa5");
    // In the ASCII form bytes are escaped one by one, so the cut may fall inside a character: four
    // source bytes are used, although the output is longer than four.
    EXPECT_EQ(sonvale::log::escaped("ab\xe6\x97\xa5", 4), "ab\\xE6\\x97...");
}

// Characters that show nothing where a report is pasted are escaped, as the
// controls are, so a name cannot hide one; the joiners and variation
// selectors that shape what a person reads, and their neighbours, stay.
TEST(Log, InvisibleCharactersPrintEscapedInTheReport)
{
    using sonvale::log::Keep;
    struct Row {
        const char* what;
        std::string text; // "a", the character, "b"
        bool escaped;
    };
    // U+200A and U+3165 sit right beside the escaped U+200B and U+3164, so a range that is one
    // code point too wide fails here.
    const Row rows[] = {
        {"U+200B hidden", "a" "\xe2\x80\x8b" "b", true},
        {"U+2060 hidden", "a" "\xe2\x81\xa0" "b", true},
        {"U+2064 hidden", "a" "\xe2\x81\xa4" "b", true},
        {"U+FEFF hidden", "a" "\xef\xbb\xbf" "b", true},
        {"U+00AD hidden", "a" "\xc2\xad" "b", true},
        {"U+180E hidden", "a" "\xe1\xa0\x8e" "b", true},
        {"U+FFF9 hidden", "a" "\xef\xbf\xb9" "b", true},
        {"U+FFFB hidden", "a" "\xef\xbf\xbb" "b", true},
        {"U+E0000 hidden", "a" "\xf3\xa0\x80\x80" "b", true},
        {"U+E0041 hidden", "a" "\xf3\xa0\x81\x81" "b", true},
        {"U+E007F hidden", "a" "\xf3\xa0\x81\xbf" "b", true},
        {"U+206A hidden", "a" "\xe2\x81\xaa" "b", true},
        {"U+206F hidden", "a" "\xe2\x81\xaf" "b", true},
        {"U+3164 hidden", "a" "\xe3\x85\xa4" "b", true},
        {"U+200D kept", "a" "\xe2\x80\x8d" "b", false},
        {"U+200C kept", "a" "\xe2\x80\x8c" "b", false},
        {"U+FE0F kept", "a" "\xef\xb8\x8f" "b", false},
        {"U+E0100 kept", "a" "\xf3\xa0\x84\x80" "b", false},
        {"U+200A kept", "a" "\xe2\x80\x8a" "b", false},
        {"U+3165 kept", "a" "\xe3\x85\xa5" "b", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Strips the one-byte "a" and "b", leaving the character's UTF-8 bytes: three for U+200B,
        // four for U+E0041.
        const auto middle = r.text.substr(1, r.text.size() - 2);
        std::string hex;
        // Unsigned matters: where char is signed, 0xE2 would be widened to a negative int and
        // print as FFFFFFE2.
        for (const unsigned char c : middle) {
            // Backslash, x, two digits and the terminator.
            char one[5];
            std::snprintf(one, sizeof one, "\\x%02X", c);
            hex += one;
        }
        EXPECT_EQ(sonvale::log::escaped(r.text, 1000, Keep::readableUtf8), "a" + (r.escaped ? hex : middle) + "b");
    }
    // An emoji sequence with a joiner and a variation selector reads as it is.
    const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb \xe2\x9d\xa4\xef\xb8\x8f";
    EXPECT_EQ(sonvale::log::escaped(family, 1000, Keep::readableUtf8), family);
}

// Every code point Unicode calls Default_Ignorable_Code_Point (ICU's
// property, the ones not assigned yet included) and the Hangul fillers are
// escaped; only the joiners and the variation selectors stay of them.
TEST(Log, EveryDefaultIgnorableCharacterButJoinersAndSelectorsIsEscaped)
{
    using sonvale::log::Keep;
    // Has no one-byte branch, so it must not be given a code point below 0x80. U+3164 takes the
    // three-byte branch and gives E3 85 A4.
    auto utf8 = [](char32_t cp) {
        std::string out;
        if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        out += static_cast<char>(0x80 | (cp & 0x3F));
        return out;
    };
    int ignorable = 0;
    for (char32_t cp = 0xA0; cp <= 0x10FFFF; ++cp) {
        // Surrogates have no valid UTF-8 form, so they cannot be tested as characters.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const bool kept = cp == 0x200C || cp == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_VARIATION_SELECTOR);
        // Listed by hand, so the fillers are checked whatever the ICU property says about them.
        const bool filler = cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0;
        const bool di = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
        if (!(di || filler))
            continue;
        // Counts the characters really checked. Should ICU's property match nothing, the loop
        // would pass almost without testing, and the lower bound after it catches that.
        ++ignorable;
        const auto text = utf8(cp);
        const bool escaped = sonvale::log::escaped(text, 1000, Keep::readableUtf8) != text;
        EXPECT_EQ(escaped, !kept) << std::hex << "U+" << static_cast<unsigned>(cp);
    }
    // U+E0000 to U+E0FFF is 4096 code points, which already exceeds the bound.
    EXPECT_GT(ignorable, 4000); // the tag and reserved plane-14 block alone
    // What the last round missed, by name.
    for (const char32_t cp : {0x115F, 0x1160, 0xFFA0, 0x034F, 0x17B4, 0x17B5, 0x1D173, 0x1D17A, 0x1BCA0, 0x1BCA3,
                              0x2065, 0xFFF0, 0xFFF8, 0xE0080, 0xE0FFF})
        EXPECT_NE(sonvale::log::escaped(utf8(cp), 1000, Keep::readableUtf8), utf8(cp)) << std::hex << static_cast<unsigned>(cp);
}
