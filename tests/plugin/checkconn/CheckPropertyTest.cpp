// Random fact records: the rules never throw, give one blocker or none, and
// the copied report always parses back into its sections. Every text the
// rules translate has an entry in all fifteen translation files.
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/RelayFirewall.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/checkconn/ReportText.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace sonvale::checkconn {
namespace {

// Feeds seeded random fact records to the check's rules and tests what must hold whatever they are
// given. Random draws the values, randomInputs and randomFacts fill a record from it, and the
// rules turn that into a blocker, guidance and a report. parseReport then splits the copied text
// so its parts can be counted against the report, with asPrinted giving the expected free text.
// The first test also gathers the texts sent for translation and looks them up through
// translationKeys after the last round. The second repeats the rounds as Linux and searches for
// macOS terms.
class Random {
public:
    explicit Random(std::uint64_t seed) : gen(seed) {}

    // Both ends are included, so an index into an array of n entries needs n - 1 as the upper end.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(gen); }
    bool flip() { return pick(0, 1) == 1; }
    // Mostly the meaningful values, sometimes anything.
    int small(int high) { return pick(0, 9) == 0 ? static_cast<int>(gen()) : pick(0, high); }
    // An enum's code the same way, out-of-range ones included.
    template <typename Code> Code code(int high) { return static_cast<Code>(small(high)); }
    // For times and counters: one draw in five is any 64-bit value, negative ones included, one is
    // the -1 that the records use as a default, one goes up to 400000, and the remaining two stay
    // near zero, between -5 and 5000.
    std::int64_t wide()
    {
        switch (pick(0, 4)) {
        case 0: return static_cast<std::int64_t>(gen());
        case 1: return -1;
        case 2: return pick(0, 400000);
        default: return pick(-5, 5000);
        }
    }
    std::string text()
    {
        // Pieces that could upset a line-based report: line breaks, section titles, the item
        // separator, placeholder names, a byte that is not valid UTF-8 and a two-byte character
        // that is.
        static const std::string pieces[] = { "REAPER", "{DAW}", "{RULE}", "{PRODUCT}", "\n", "\r\n", "-- Checks --",
                                              "\n-- Wi-Fi --\n", ": ", " | ", "\xff", "\xc3\xa4", "\"", "Windows",
                                              "192.168.1.20", "[::1]", "", " " };
        std::string out;
        // Zero to four pieces are joined, so the result can be empty or can put a line break right
        // before a section title.
        for (int n = pick(0, 4); n > 0; --n)
            out += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
        return out;
    }
    // Free multi-line text (events and the popup's extra lines).
    std::string lines()
    {
        std::string out;
        // About half the fragments get a line break after them, so the text may or may not end in
        // one; asPrinted has to handle both endings.
        for (int n = pick(0, 3); n > 0; --n)
            out += text() + (flip() ? "\n" : "");
        return out;
    }

private:
    std::mt19937_64 gen;
};

// A field varies only if it is drawn here; one that is not assigned keeps its default in all
// rounds. The draws share one generator, so adding or moving one changes the values that follow it
// for the same seed.
Inputs randomInputs(Random& r)
{
    Inputs in;
    auto& relay = in.relay;
    relay.socketOpen = r.flip();
    relay.relayUrl = r.flip() ? "wss://relay.sonvale.net/ws" : r.text();
    relay.shareCode = r.flip() ? "123456" : r.text();
    relay.lastError = r.text();
    relay.lastErrorAtMs = r.wide();
    relay.outboundBlocked = r.flip();
    relay.outboundRuleName = r.text();
    relay.relayTcp = r.code<Tri>(2);
    relay.publicTcp = r.code<Tri>(2);
    relay.framesSent = r.wide();
    relay.framesSkipped = r.wide();
    relay.bytesSent = r.wide();
    relay.uplinkQueueBytes = r.wide();
    relay.lastFrameAgoMs = r.wide();
    relay.handshakeMs = r.wide();
    relay.relayDrops = r.small(5);
    relay.viaTunnel = r.flip();
    relay.codeConfirmed = r.code<Tri>(2);
    relay.lookup = r.code<ShareCodeLookup>(2);
    relay.msSinceRelaySession = r.wide();

    in.mode = r.code<CheckMode>(1);
    in.state = r.code<StreamState>(4);
    in.portAnswersLocally = r.code<Tri>(2);
    in.advertised = r.code<Tri>(2);
    in.advertNoIpv4 = r.flip();
    in.selfConnectWifi = r.code<Tri>(2);
    in.listeners = r.small(3);
    in.turnedAway = r.small(3);
    in.streaming = r.flip();
    in.wifiAddress = r.flip() ? "192.168.1.20" : r.text();
    in.port = r.small(65535);
    in.incoming = r.code<Incoming>(2);
    in.blockAllIncoming = r.pick(0, 3) == 0;
    in.firewallOn = r.flip();
    in.windowsCause = r.code<FirewallCause>(5);
    // A quarter of the records get "Public", a quarter a lower-case "private" and half arbitrary
    // text, so the rules meet known names, other casing and nonsense.
    in.networkProfile = r.flip() ? (r.flip() ? "Public" : "private") : r.text();
    in.blockRuleName = r.text();
    in.serviceRuleName = r.text();
    in.appBlocked = r.pick(0, 3) == 0;
    in.localNetworkDenied = r.pick(0, 3) == 0;
    in.securityProduct = r.text();
    in.macosMajor = r.small(15);
    in.dawName = r.flip() ? "REAPER" : r.text();
    in.os = r.code<Os>(2);
    // Ten draws in eleven stay within 0 to 8 and the last may be any byte. The range is limited to
    // 255 before the cast, so nothing is cut off.
    in.serviceState = static_cast<std::uint8_t>(r.pick(0, 10) == 0 ? r.pick(0, 255) : r.pick(0, 8));
    in.serviceInUse = r.flip();
    in.serviceLoopbackPort = r.small(65535);
    in.serviceVersion = r.small(4);
    in.serviceLastFailure = r.text();
    in.serviceExe = r.text();
    in.serviceFirewallRules = r.code<Tri>(2);
    in.phonesOverWifi = r.small(3);
    in.phoneReports = r.small(3);
    in.phoneReportReason = r.text();
    in.phoneReportAgeMs = r.wide();
    in.securityProductFound = r.flip();
    in.runningProduct = r.text();
    in.hostAppPath = r.text();
    in.productHelpKey = r.flip() ? "norton" : r.text();
    in.firewallWouldAsk = r.flip();
    in.lanSessionId = r.text();
    in.bonjourSelfLookup = r.code<SelfLookup>(5);
    for (int n = r.pick(0, 3); n > 0; --n)
        in.lanAddresses.push_back(r.text());
    in.twoNetworks = r.flip();
    in.qrAdapter = r.text();
    in.qrAdapterIsWifi = r.flip();
    // Values in a braced list are evaluated from left to right, which keeps the order of these
    // draws fixed.
    for (int n = r.pick(0, 3); n > 0; --n)
        in.otherAddrs.push_back({ r.text(), r.text(), r.text(), r.flip(), r.code<Tri>(2) });
    in.mdnsDaemonDown = r.flip();
    in.firewallUnread = r.flip();
    in.incomingIpv4 = r.code<Incoming>(2);
    in.incomingIpv6 = r.code<Incoming>(2);
    in.mdnsIncoming = r.code<Incoming>(2);
    in.mdnsIpv4 = r.code<Incoming>(2);
    in.mdnsIpv6 = r.code<Incoming>(2);
    return in;
}

HostFacts randomFacts(Random& r)
{
    HostFacts f;
    // Pointers to the members let one loop fill all the single-line fields, still with text that
    // may contain line breaks; the report has to keep each of them on its own line.
    for (auto* field : { &f.version, &f.plugin, &f.host, &f.os, &f.codec, &f.streamName, &f.localIps, &f.portText,
                         &f.bonjour, &f.time })
        *field = r.text();
    f.events = r.lines();
    f.extra = r.lines();
    return f;
}

// The report split back into its parts, or an error saying where it broke.
// Lines the report prints as they come (events, the popup's lines): each
// escaped as the log escapes, the breaks between them kept.
std::string asPrinted(const std::string& lines)
{
    std::string out;
    std::istringstream in(lines);
    // getline drops the line break, so one is put back after each escaped line. For "a\nb" this
    // gives "a\nb\n", one break more than the input had.
    for (std::string line; std::getline(in, line);)
        out += log::escaped(line, std::string::npos, log::Keep::readableUtf8) + "\n";
    // Takes that extra break away when the input did not end in one, so "a\nb" comes back as
    // "a\nb" while "a\n" keeps its break. The empty check comes first because back() needs a
    // character.
    if (!lines.empty() && lines.back() != '\n')
        out.pop_back();
    return out;
}

// The pieces parseReport finds, in the order they stand in the text. After a failed parse only
// those before the break are filled.
struct Parsed {
    std::vector<std::string> head;    // item lines after the title line
    std::string modeSection;
    std::vector<std::string> section; // item lines of the mode's section and the tail items
    std::vector<std::string> checks;
    std::string rest;                 // events and extra, verbatim
};

// Returns an empty string on success, otherwise what was expected or the line that did not fit. A
// fact whose line break reached the report unescaped would show up here as an item without a colon
// or a wrong section title.
std::string parseReport(const std::string& text, Parsed& out)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != "Sonvale connection report")
        return "title";
    // Item lines are never empty: an empty line opens a section.
    while (std::getline(lines, line) && !line.empty()) {
        if (line.find(": ") == std::string::npos)
            return "head item without a colon: " + line;
        out.head.push_back(line);
    }
    if (!std::getline(lines, line) || (line != "-- Remote (relay) --" && line != "-- Wi-Fi --"))
        return "mode section title: " + line;
    out.modeSection = line;
    // The loop also consumes the empty line that ends the section, so the next read must give the
    // checks title. If the text stops early, that read fails and is reported.
    while (std::getline(lines, line) && !line.empty()) {
        if (line.find(": ") == std::string::npos)
            return "section item without a colon: " + line;
        out.section.push_back(line);
    }
    if (!std::getline(lines, line) || line != "-- Checks --")
        return "checks title: " + line;
    // What follows the checks title: the rows, then the events and extra verbatim.
    const auto checksAt = text.find("\n\n-- Checks --\n");
    // From here on the text is walked by offset, because getline would hide whether the last line
    // ended in a break. The first match is the real title: the only earlier empty line was
    // followed by the mode's title.
    std::size_t at = checksAt + std::string("\n\n-- Checks --\n").size();
    // A check row is known by its five-character mark. The events and extra parts begin with a
    // line break, so the loop stops before them even if one of their own lines starts with such a
    // mark.
    while (at < text.size() && (text.compare(at, 5, "[ok] ") == 0 || text.compare(at, 5, "[!!] ") == 0
                                || text.compare(at, 5, "[--] ") == 0 || text.compare(at, 5, "[! ] ") == 0)) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos)
            return "unterminated check line";
        out.checks.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    out.rest = text.substr(at);
    return {};
}

// Reads the quoted key at the start of each line of one language file. A file that cannot be
// opened gives an empty set, which the caller has to treat as a failure.
std::set<std::string> translationKeys(const std::string& language)
{
    std::ifstream file(std::string(SONVALE_TRANSLATIONS) + "/" + language + ".txt");
    std::set<std::string> keys;
    std::string line;
    while (std::getline(file, line)) {
        if (line.size() < 2 || line[0] != '"')
            continue;
        std::string key;
        std::size_t i = 1;
        for (; i < line.size() && line[i] != '"'; ++i) {
            // A backslash makes the next character part of the key, so an escaped quote does not
            // end it.
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            key += line[i];
        }
        // Keys with an empty translation count as missing.
        if (line.find("= \"\"", i) == std::string::npos)
            keys.insert(key);
    }
    return keys;
}

TEST(CheckProperty, RandomFactsGiveOneBlockerOrNoneAndAReportThatParses)
{
    std::set<std::string> asked;
    // Hands the English text back unchanged, so the results can be compared in English while each
    // requested key is noted as the rules asked for it.
    const Translator recording([&](const std::string& english) {
        asked.insert(english);
        return english;
    });
    // The seed is fixed, so a failing round, named by the trace below, comes back with the same
    // facts on the next run.
    Random r(0x5eed2025);
    for (int round = 0; round < 4000; ++round) {
        const auto in = randomInputs(r);
        const auto facts = randomFacts(r);
        SCOPED_TRACE(round);

        Blocker b, ready;
        Report report;
        std::string text;
        // Stops the test on a throw, since the checks below read these results. The calls with
        // discarded results are only tested for not throwing.
        ASSERT_NO_THROW({
            b = blocker(in, recording);
            ready = readyGuidance(in, recording);
            report = build(in, recording);
            text = reportText(in, report, facts);
            (void)winAllowFallback(in, recording);
            (void)relayHostPort(in.relay.relayUrl);
            (void)pickSecurityProduct({ in.securityProduct, in.runningProduct });
            (void)winAllowHostArgs(in.hostAppPath);
        });

        // One blocker or none: kind None carries nothing; any other kind is whole,
        // of its mode, with the scope its kind has.
        ASSERT_GE(b.kind, BlockerKind::None);
        ASSERT_LE(b.kind, BlockerKind::PhoneFailedToConnect);
        if (b.kind == BlockerKind::None) {
            EXPECT_EQ(b.title, "");
            EXPECT_TRUE(b.steps.empty());
            EXPECT_EQ(b.action, BlockerAction::None);
        } else {
            EXPECT_FALSE(b.title.empty());
            EXPECT_FALSE(b.steps.empty());
            EXPECT_FALSE(b.buttonLabel.empty());
            // These three kinds belong to Remote and the others to Wi-Fi. A mode code outside the
            // enum is not equal to Remote, so for such a record a Wi-Fi kind is expected.
            const bool remoteKind = b.kind == BlockerKind::OutboundRuleBlocksRemote || b.kind == BlockerKind::RelayNotAnswering || b.kind == BlockerKind::NoInternet;
            EXPECT_EQ(remoteKind, in.mode == CheckMode::Remote);
            EXPECT_EQ(b.scope, remoteKind ? BlockerScope::Remote : BlockerScope::WifiPath);
        }
        ASSERT_TRUE(ready.kind == BlockerKind::None || ready.kind == BlockerKind::ReadyGuidance);
        // Stricter than the blocker's check: guidance may appear only when the mode is exactly
        // WiFi, not for an out-of-range code.
        if (ready.kind == BlockerKind::ReadyGuidance) {
            EXPECT_EQ(ready.scope, BlockerScope::Guidance);
            EXPECT_EQ(in.mode, CheckMode::WiFi);
        }
        EXPECT_GE(report.status, ReportStatus::NotStreamingYet);
        EXPECT_LE(report.status, ReportStatus::PhoneFailedToConnect);
        for (const auto& row : report.rows) {
            EXPECT_TRUE(row.state >= RowState::Ok && row.state <= RowState::Warning);
            // No row says OK on a fact that was not read, or that fails some phones.
            if (row.state != RowState::Ok || in.mode == CheckMode::Remote)
                continue;
            if (row.label == "Incoming connections allowed")
                EXPECT_TRUE(in.incoming == Incoming::Allowed
                            && !(in.os == Os::Other && in.incomingIpv6 == Incoming::Blocked));
            if (row.label.rfind("Found automatically", 0) == 0)
                EXPECT_TRUE(in.advertised == Tri::Yes && (in.os != Os::Other || in.mdnsIncoming == Incoming::Allowed));
        }

        Parsed parsed;
        const auto error = parseReport(text, parsed);
        ASSERT_EQ(error, "") << text;
        EXPECT_EQ(parsed.modeSection, in.mode == CheckMode::Remote ? "-- Remote (relay) --" : "-- Wi-Fi --");
        // Must stop the test when it fails, because the next line reads the ninth head item.
        ASSERT_GE(parsed.head.size(), 9u);
        EXPECT_EQ(parsed.head[8].rfind("Check result: ", 0), 0u);
        // Nine fixed items come first, the check result last among them, then one line for each
        // note: a report with two notes has eleven. A note spread over two lines would break this
        // count.
        EXPECT_EQ(parsed.head.size(), 9 + report.notes.size());
        EXPECT_EQ(parsed.checks.size(), report.rows.size());
        // Rebuilds the end of the report. An empty part leaves out its title and separator too,
        // and extra gets only a line break before it, no title.
        std::string rest;
        if (!facts.events.empty())
            rest += "\n-- Recent events --\n" + asPrinted(facts.events);
        if (!facts.extra.empty())
            rest += "\n" + asPrinted(facts.extra);
        EXPECT_EQ(parsed.rest, rest);
    }

    // Every text the rules asked to translate has a translation in every file.
    const char* languages[] = { "de", "es", "fr", "id", "it", "ja", "ko", "nl", "pl", "pt-BR", "ru", "sv", "tr",
                                "zh-Hans", "zh-Hant" };
    for (const char* language : languages) {
        const auto keys = translationKeys(language);
        // Reports an unreadable or empty file once instead of once for each missing text.
        ASSERT_FALSE(keys.empty()) << language;
        for (const auto& english : asked)
            EXPECT_TRUE(keys.count(english)) << language << ".txt lacks \"" << english << "\"";
    }
}

// On Linux no text of the check names a macOS control, pane, app or service:
// every headline, detail, note, row, step and button of random facts, and the
// copied report made from them.
TEST(CheckProperty, OnLinuxNoTextNamesMacOs)
{
    // The search is case-sensitive, so "Mac" does not cover "macOS" and both are listed. A word
    // such as "Machine" would match as well.
    const char* macWords[] = { "macOS", "Mac", "Bonjour", "System Settings", "System Preferences", "Little Snitch",
                               "LuLu", "Privacy & Security", "Firewall Options", "click Allow", "Local Network" };
    // Gives the first listed word found, or an empty string, so that a failure names the word.
    const auto clean = [&](const std::string& text) {
        for (const char* word : macWords)
            if (text.find(word) != std::string::npos)
                return std::string(word);
        return std::string();
    };
    Random r(0x11e0a36b);
    for (int round = 0; round < 4000; ++round) {
        auto in = randomInputs(r);
        // Set after the draw, so facts that belong to other systems, such as macosMajor or
        // windowsCause, still hold random values and must not leak into Linux wording.
        in.os = Os::Other;
        auto facts = randomFacts(r);
        // None of the random pieces contains a listed word, so a match comes from the wording of
        // the rules or the report, not from a fact.
        facts.bonjour.clear();
        SCOPED_TRACE(round);
        const auto report = build(in);
        std::vector<std::string> texts = { report.title, report.detail, reportText(in, report, facts) };
        texts.insert(texts.end(), report.notes.begin(), report.notes.end());
        for (const auto& row : report.rows) {
            texts.push_back(row.label);
            texts.push_back(row.value);
        }
        for (const auto& b : { blocker(in), readyGuidance(in), winAllowFallback(in) }) {
            texts.insert(texts.end(), { b.title, b.cause, b.detail, b.note, b.buttonLabel });
            texts.insert(texts.end(), b.steps.begin(), b.steps.end());
            // An action may be left only where there is no blocker to show; a real one on Linux
            // must come without it.
            EXPECT_TRUE(b.action == BlockerAction::None || b.kind == BlockerKind::None)
                << "a settings button on Linux: kind " << static_cast<int>(b.kind);
        }
        for (const auto& text : texts)
            ASSERT_EQ(clean(text), "") << text;
    }
}

} // namespace
} // namespace sonvale::checkconn
