// The rules through the UI language as the plug-in installs it: every text
// they translate is found in each shipped translation as JUCE parses it, the
// placeholders are filled after translating, and the copied report stays English.
#include "CheckFixtures.h"
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/CheckTranslation.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/checkconn/ReportText.h"
#include "plugin/prefs/UiLanguage.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace sonvale::checkconn {
namespace {

using testing::liveRemote;
using testing::liveWifi;

// Runs the rules over hand-made fact sets with the real UI translations installed. factSets varies
// the two live fixtures, one test collects the texts the rules ask for and looks them up in each
// shipped language, and the other compares finished German sentences and the copied report. The
// installed language is global to the process, so it has to be applied before a lookup and is put
// back after each test.
class CheckTranslation : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a language applied there does not carry over
    // into the next test. The empty tag brings back the English texts.
    void TearDown() override { uilanguage::applyTag({}); }
};

// Fact sets that between them reach every kind, status and note.
std::vector<Inputs> factSets()
{
    std::vector<Inputs> sets;
    // Each entry edits a liveWifi record, which is on macOS with the firewall on and incoming
    // connections allowed. An entry meant for Windows or Linux therefore sets os itself, and one
    // that leaves it alone tests the macOS wording.
    const std::function<void(Inputs&)> wifi[] = {
        [](Inputs&) {},
        [](Inputs& in) { in.incoming = Incoming::Undetermined; in.advertised = Tri::No; in.twoNetworks = true; in.firewallWouldAsk = true; },
        [](Inputs& in) { in.securityProductFound = true; in.securityProduct = "X"; },
        [](Inputs& in) { in.securityProductFound = true; in.runningProduct = "Y"; },
        [](Inputs& in) { in.securityProductFound = true; },
        [](Inputs& in) { in.otherAddrs = { { "10.0.0.5", "", "Public", true, Tri::NoResult }, { "10.0.0.6", "", "", false, Tri::No } }; },
        [](Inputs& in) { in.os = Os::Windows; in.windowsCause = FirewallCause::GroupPolicy; in.incoming = Incoming::Undetermined; in.firewallOn = true; in.productHelpKey = "x"; },
        [](Inputs& in) { in.os = Os::Windows; in.incoming = Incoming::Undetermined; in.firewallOn = true; },
        [](Inputs& in) { in.os = Os::MacOs; in.incoming = Incoming::Undetermined; in.firewallOn = true; },
        [](Inputs& in) { in.blockAllIncoming = true; in.os = Os::Windows; },
        [](Inputs& in) { in.blockAllIncoming = true; in.os = Os::MacOs; in.macosMajor = 12; },
        [](Inputs& in) { in.os = Os::MacOs; in.appBlocked = true; in.incoming = Incoming::Blocked; },
        [](Inputs& in) { in.os = Os::MacOs; in.localNetworkDenied = true; },
        [](Inputs& in) { in.os = Os::MacOs; in.selfConnectWifi = Tri::No; },
        [](Inputs& in) { in.os = Os::Windows; in.selfConnectWifi = Tri::No; in.serviceInUse = true; in.serviceState = 5; },
        [](Inputs& in) { in.os = Os::Windows; in.serviceInUse = true; in.serviceFirewallRules = Tri::No; in.serviceRuleName = "R"; },
        [](Inputs& in) { in.os = Os::Windows; in.serviceInUse = true; in.serviceFirewallRules = Tri::No; in.windowsCause = FirewallCause::BlockRule; },
        [](Inputs& in) { in.os = Os::Windows; in.serviceInUse = true; in.serviceFirewallRules = Tri::No; },
        [](Inputs& in) { in.os = Os::Windows; in.windowsCause = FirewallCause::BlockRule; in.incoming = Incoming::Blocked; },
        [](Inputs& in) { in.os = Os::Windows; in.windowsCause = FirewallCause::BlockRule; in.blockRuleName = "B"; },
        [](Inputs& in) { in.os = Os::Windows; in.windowsCause = FirewallCause::DefaultBlocks; in.networkProfile = "Public"; in.incoming = Incoming::Blocked; },
        [](Inputs& in) { in.os = Os::Windows; in.windowsCause = FirewallCause::OtherPortsOnly; in.networkProfile = "Private"; in.incoming = Incoming::Blocked; },
        [](Inputs& in) { in.os = Os::Windows; in.windowsCause = FirewallCause::ProfileNotCovered; in.networkProfile = "Private"; },
        [](Inputs& in) { in.os = Os::Windows; in.incoming = Incoming::Blocked; },
        [](Inputs& in) { in.incoming = Incoming::Blocked; in.firewallOn = false; },
        [](Inputs& in) { in.streaming = false; in.port = 0; },
        [](Inputs& in) { in.phoneReports = 1; in.phoneReportAgeMs = 0; },
        [](Inputs& in) { in.phoneReports = 1; in.phoneReportAgeMs = 0; in.os = Os::Windows; in.serviceInUse = true; },
        [](Inputs& in) { in.phonesOverWifi = 1; },
        [](Inputs& in) { in.phonesOverWifi = 2; in.qrAdapterIsWifi = false; in.portAnswersLocally = Tri::No; },
        [](Inputs& in) { in.phonesOverWifi = 2; in.advertNoIpv4 = true; },
        [](Inputs& in) { in.bonjourSelfLookup = SelfLookup::NotListed; in.portAnswersLocally = Tri::No; },
        [](Inputs& in) { in.bonjourSelfLookup = SelfLookup::WrongPort; },
        [](Inputs& in) { in.portAnswersLocally = Tri::No; },
        [](Inputs& in) { in.portAnswersLocally = Tri::No; in.portListening = Tri::Yes; },
        [](Inputs& in) { in.portAnswersLocally = Tri::No; in.portListening = Tri::No; },
        [](Inputs& in) { in.os = Os::Other; in.incoming = Incoming::Undetermined; in.firewallOn = true; in.ufwIsTheFix = true; in.advertised = Tri::No; in.mdnsDaemonDown = true; in.mdnsBusUnreachable = true; in.dawName = "your DAW"; },
        [](Inputs& in) { in.os = Os::Other; in.incoming = Incoming::Undetermined; in.firewallUnread = true; in.advertised = Tri::No; in.mdnsDaemonDown = true; },
        [](Inputs& in) { in.os = Os::Other; in.incoming = Incoming::Blocked; in.firewallOn = true; in.dawName = "your DAW"; },
        [](Inputs& in) { in.os = Os::Other; in.incomingIpv6 = Incoming::Blocked; in.incomingIpv4 = Incoming::Allowed; },
        [](Inputs& in) { in.os = Os::Other; in.mdnsIncoming = Incoming::Blocked; },
        [](Inputs& in) { in.os = Os::Other; in.mdnsIncoming = Incoming::Undetermined; },
        [](Inputs& in) { in.os = Os::Other; in.mdnsIncoming = Incoming::Undetermined; in.firewallOn = false; in.firewallUnread = true; },
        [](Inputs& in) { in.os = Os::Other; in.mdnsIncoming = Incoming::Undetermined; in.mdnsIpv4 = Incoming::Allowed; in.mdnsIpv6 = Incoming::Blocked; },
    };
    // Starts from a new fixture for each entry, so no change carries over into the next one.
    for (const auto& change : wifi) {
        auto in = liveWifi();
        change(in);
        sets.push_back(in);
    }
    // Goes through the service states 1 to 8 with the other facts as in the fixture; 0 is the
    // default that the sets above have unless they change it.
    for (std::uint8_t state = 1; state <= 8; ++state) {
        auto in = liveWifi();
        in.serviceState = state;
        sets.push_back(in);
    }
    // The same scheme for liveRemote, whose relay socket is open and whose share code is
    // confirmed. An entry breaks one part of that path or combines the facts that one message
    // needs.
    const std::function<void(Inputs&)> remote[] = {
        [](Inputs&) {},
        [](Inputs& in) { in.state = StreamState::Connecting; },
        [](Inputs& in) { in.state = StreamState::Reconnecting; },
        [](Inputs& in) { in.state = StreamState::Error; },
        [](Inputs& in) { in.relay.socketOpen = false; },
        [](Inputs& in) { in.relay.lookup = ShareCodeLookup::NotChecked; in.relay.codeConfirmed = Tri::No; },
        [](Inputs& in) { in.relay.shareCode.clear(); },
        [](Inputs& in) { in.relay.shareCode.clear(); in.relay.msSinceRelaySession = 20000; },
        [](Inputs& in) { in.relay.viaTunnel = true; in.turnedAway = 1; in.relay.framesSkipped = 1; },
        [](Inputs& in) { in.relay.framesSent = 0; },
        [](Inputs& in) { in.relay.lastFrameAgoMs = -1; },
        [](Inputs& in) { in.relay.relayTcp = Tri::No; in.relay.publicTcp = Tri::Yes; },
        [](Inputs& in) { in.relay.relayTcp = Tri::No; in.relay.publicTcp = Tri::Yes; in.os = Os::Windows; },
        [](Inputs& in) { in.relay.relayTcp = Tri::No; in.relay.publicTcp = Tri::No; },
        [](Inputs& in) { in.os = Os::Windows; in.state = StreamState::Error; in.relay.outboundBlocked = true; },
        [](Inputs& in) { in.os = Os::Windows; in.state = StreamState::Error; in.relay.outboundBlocked = true; in.relay.outboundRuleName = "O"; },
    };
    for (const auto& change : remote) {
        auto in = liveRemote();
        change(in);
        sets.push_back(in);
    }
    return sets;
}

// A new text in the rules is checked here only if some fact set reaches it, so a new branch needs
// a set in factSets as well.
TEST_F(CheckTranslation, EveryTextTheRulesUseIsInEveryShippedLanguage)
{
    std::set<std::string> asked;
    const Translator recording([&](const std::string& english) {
        asked.insert(english);
        return english;
    });
    // One pass is enough for all languages, because the recording translator returns English and
    // does not depend on the installed one.
    for (const auto& in : factSets()) {
        (void)build(in, recording);
        (void)blocker(in, recording);
        (void)readyGuidance(in, recording);
        (void)winAllowFallback(in, recording);
    }
    for (const auto& tag : uilanguage::shippedTags()) {
        uilanguage::applyTag(tag);
        // Fetched again after each applyTag, since the call replaces the installed mappings and a
        // pointer from the round before must not be used. It is null when none are installed,
        // hence the ASSERT before it is followed.
        auto* strings = juce::LocalisedStrings::getCurrentMappings();
        ASSERT_NE(strings, nullptr) << tag;
        const auto& mappings = strings->getMappings();
        // The texts are UTF-8, which has to be said when making a JUCE string: its plain
        // constructor from a char pointer expects ASCII.
        for (const auto& english : asked)
            EXPECT_TRUE(mappings.containsKey(juce::String::fromUTF8(english.c_str())))
                << tag << " lacks \"" << english << "\"";
    }
}

TEST_F(CheckTranslation, FilledAfterTranslatingAndTheCopiedReportStaysEnglish)
{
    uilanguage::applyTag("de");
    // The translator looks texts up when it is called, not when it is made: this same object gives
    // German here and English at the end of the test.
    const auto tr = uiTranslator();

    auto in = liveWifi();
    in.os = Os::MacOs;
    in.localNetworkDenied = true;
    // A name that occurs in no translation, so finding it inside the German sentences shows that
    // the placeholder was filled after the lookup.
    in.dawName = "Cubase";
    const auto b = blocker(in, tr);
    EXPECT_EQ(b.title, "Lokales Netzwerk ist für Cubase ausgeschaltet");
    EXPECT_EQ(b.steps[1], "Schalte Cubase ein.");

    auto remote = liveRemote();
    const auto report = build(remote, tr);
    EXPECT_EQ(report.title, "Remote ist bereit");
    // Only the word after the bar is translated; the share code itself passes through as it is.
    EXPECT_EQ(report.rows[1].value, "123456 | Funktioniert");
    // The report was built in German, yet the lines reportText writes from the facts, such as the
    // mode and the relay connection, must be English. The title and the rows keep the language
    // build gave them, so both appear in one text.
    const auto text = reportText(remote, report, HostFacts());
    EXPECT_NE(text.find("\nMode: Remote\n"), std::string::npos);
    EXPECT_NE(text.find("\nRelay connection: open\n"), std::string::npos);
    EXPECT_NE(text.find("\nCheck result: Remote ist bereit - "), std::string::npos);
    EXPECT_NE(text.find("\n[ok] Freigabecode: 123456 | Funktioniert\n"), std::string::npos);

    // A host without a known name: "your DAW" is translated inside the
    // headline too (it stayed English).
    auto onLinux = liveWifi();
    onLinux.os = Os::Other;
    // This phrase stands in for a missing host name and is itself a text to translate, unlike a
    // real name such as Cubase. In the headline it must become "deine DAW".
    onLinux.dawName = "your DAW";
    onLinux.incoming = Incoming::Blocked;
    onLinux.firewallOn = true;
    const auto blocked = build(onLinux, tr);
    EXPECT_EQ(blocked.title, "Deine Firewall blockiert deine DAW");

    // The firewall step of a Linux check that could not read the firewall.
    onLinux.incoming = Incoming::Undetermined;
    // The record is used again with its firewall still on; only the incoming result and this flag
    // differ, which moves it from a blocked headline to a step of the guidance.
    onLinux.ufwIsTheFix = true;
    const auto guide = readyGuidance(onLinux, tr);
    ASSERT_FALSE(guide.steps.empty());
    // The fixture's port 52100 must be filled in twice, in the sentence and in the command, so
    // replacing only the first placeholder would fail here.
    EXPECT_EQ(guide.steps[0], "Prüfe, ob deine Firewall Telefone auf TCP-Port 52100 hereinlässt. Mit ufw: sudo ufw "
                              "allow 52100/tcp");

    // With the language taken away, the same translator and the same facts must give the English
    // title, which shows that neither keeps German text.
    uilanguage::applyTag({});
    EXPECT_EQ(build(remote, tr).title, "Remote is ready");
}

} // namespace
} // namespace sonvale::checkconn
