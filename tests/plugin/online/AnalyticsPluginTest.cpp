// Usage analytics as the plug-in calls it: juce::var properties, the opt-out
// and install id in the shared settings file (a temporary HOME per test
// process), the client descriptor and the heard-about answer.
#include "platform/Log.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/ClientInfo.h"
#include "plugin/online/VersionCheck.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/prefs/UiScale.h"
#include "plugin/PluginProcessor.h"
#include "plugin/editor/SonvaleEditor.h"
#include "plugin/session/SessionRegistry.h"
#include "tests/plugin/TempHome.h"
#include "tests/plugin/net/ProxyEnvironment.h"
#include "tests/plugin/net/TlsTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using nettest::Exchange;
using nettest::TlsServer;

namespace {

// Tests the condition before the clock, so one that already holds returns true at once, even with
// a limit of 0. The condition runs on the calling thread every 5 ms or so and must be cheap to
// repeat.
template <typename Pred>
bool waitFor(Pred pred, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file that does not exist reads as an empty string, so checks that some text is absent also
// pass when nothing was ever saved.
std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of its statement, so the text is
// in place before the caller goes on.
void writeSettings(const TempHome& home, const std::string& text)
{
    std::filesystem::create_directories(home.settingsFile().parent_path());
    std::ofstream(home.settingsFile()) << text;
}

// Leaves the opt-out as the only property, dropping anything saved before, an install id included.
// The value goes into the XML unescaped, so it must hold no quotes or markup.
void writeOptOut(const TempHome& home, const std::string& value = "1")
{
    writeSettings(home, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                        "  <VALUE name=\"sonvale.analytics.disabled\" val=\"" + value + "\"/>\n</PROPERTIES>\n");
}

// Member order matters: the temporary home comes first, the identity is issued by the authority
// above it, and the server is built from that identity. TearDown stops the sender while all of
// them still exist.
class PluginAnalytics : public ::testing::Test {
protected:
    TempHome home;
    nettest::ProxyEnvironment proxies; // the product's options ask for the system proxy
    wstest::TestCa ca{"Sonvale Analytics Test CA"};
    // The endpoint names localhost, so the certificate has to carry that name for the client to
    // accept it.
    wstest::IssuedCertificate identity = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    TlsServer server{identity, [](Exchange& e) {
                         // The body must be read before the answer, because the first send records
                         // the request and the tests look for JSON inside it.
                         e.readBody();
                         e.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                     }};

    void SetUp() override
    {
        // Starts from the production settings and changes only where requests go and what is
        // trusted: the test authority alone, reached without a proxy.
        sonvale::analytics::SenderConfig c = sonvale::analytics::productionSenderConfig();
        c.endpoint = "https://localhost:" + std::to_string(server.port()) + "/i/v0/e/";
        c.options.extraRootsPem = ca.certificatePem();
        c.options.useSystemRoots = false;
        c.options.useSystemProxy = false;
        sonvale::analytics::useSenderForTesting(c);
    }
    void TearDown() override { sonvale::analytics::shutdown(); }
};

} // namespace

TEST(AnalyticsProperties, ConvertedByKindNeverAnAddress)
{
    // The object is reference counted, and the var built from it below takes it over, so nothing
    // deletes it here.
    auto* object = new juce::DynamicObject();
    object->setProperty("name", juce::String::fromUTF8("Stúdio"));
    object->setProperty("on", true);
    object->setProperty("count", 3);
    // 1 << 40 is 1099511627776, too big for 32 bits, which shows that wide integers pass through
    // whole.
    object->setProperty("big", juce::int64(1) << 40);
    object->setProperty("gain", 0.25);
    object->setProperty("nothing", juce::var());
    object->setProperty("list", juce::Array<juce::var>{1, 2});
    object->setProperty("nested", juce::var(new juce::DynamicObject()));
    const auto json = sonvale::analytics::propertiesToJson(juce::var(object));
    // Keys come out sorted, not in the order they were set. The void property is left out, while
    // the list and the nested object shrink to fixed placeholders.
    EXPECT_EQ(json.dump(), R"({"big":1099511627776,"count":3,"gain":0.25,"list":"[Array]","name":"Stúdio","nested":"[Object]","on":true})");
    // Anything that is not an object gives an empty JSON object, never an error.
    EXPECT_EQ(sonvale::analytics::propertiesToJson(juce::var()).dump(), "{}");
    EXPECT_EQ(sonvale::analytics::propertiesToJson(juce::var("text")).dump(), "{}");
}

TEST_F(PluginAnalytics, CaptureSendsWithTheStoredInstallIdAndFormat)
{
    EXPECT_EQ(sonvale::analytics::pluginFormat(), "Unknown");
    sonvale::analytics::setPluginFormat("VST3");
    auto* object = new juce::DynamicObject();
    object->setProperty("os", "Linux");
    sonvale::analytics::capture("plugin_opened", juce::var(object));
    // Both conditions are needed: the server lists a request before answering it, so the list can
    // be full while the sender is still waiting for the reply.
    ASSERT_TRUE(waitFor([&] { return sonvale::analytics::pendingRequests() == 0 && server.requests().size() == 1; }));
    const std::string id = sonvale::analytics::installId().toStdString();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_NE(readFile(home.settingsFile()).find(id), std::string::npos) << "saved at once";
    const std::string request = server.requests()[0];
    EXPECT_NE(request.find("\"distinct_id\":\"" + id + "\""), std::string::npos);
    EXPECT_NE(request.find(R"("os":"macOS","plugin_format":"VST3")"), std::string::npos);

    // The descriptor carries a hash of the install id under "inst", beside the kind, os and ver
    // that remain when the user has opted out.
    const auto descriptor = sonvale::clientinfo::current();
    EXPECT_EQ(descriptor["inst"], sonvale::clientinfo::hashInstallId(id));
    EXPECT_EQ(descriptor.size(), 4u);
}

TEST_F(PluginAnalytics, OptedOutMintsAndSendsNothing)
{
    // Has to be in the file before the first capture, which would otherwise mint an id and send.
    writeOptOut(home);
    sonvale::analytics::capture("plugin_opened", {});
    EXPECT_TRUE(sonvale::heardabout::submit("ai")) << "a valid answer; the opt-out applies inside capture";
    EXPECT_TRUE(sonvale::analytics::installIdIfEnabled().isEmpty());
    EXPECT_FALSE(sonvale::heardabout::shouldAsk(false, sonvale::analytics::installIdIfEnabled().isNotEmpty()));
    EXPECT_EQ(sonvale::clientinfo::current().dump(), R"({"kind":"plugin","os":"mac","ver":"1.0.22"})");
    EXPECT_FALSE(sonvale::analytics::hasWorkerThread());
    EXPECT_EQ(sonvale::analytics::pendingRequests(), 0);
    EXPECT_EQ(readFile(home.settingsFile()).find("installId"), std::string::npos) << "nothing minted";
    // There is no event to wait for when nothing should happen, so a stray connection gets 200 ms
    // to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.connections(), 0);
}

// The opt-out as the README has users write it, and the other usual yeses.
TEST_F(PluginAnalytics, OptOutTakesEveryUsualYes)
{
    struct Row {
        const char* value;
        bool optedOut;
    };
    // Each row rewrites the file within one process, so this also checks that a changed setting is
    // noticed without a restart.
    for (const auto& row : {Row{"true", true}, Row{"TRUE", true}, Row{"True", true}, Row{"yes", true}, Row{"Yes", true},
                            Row{"1", true}, Row{"false", false}, Row{"0", false}, Row{"no", false}}) {
        SCOPED_TRACE(row.value);
        writeOptOut(home, row.value);
        EXPECT_EQ(sonvale::analytics::installIdIfEnabled().isEmpty(), row.optedOut);
    }
    // The last row left analytics switched on, so the opt-out is written again before the capture.
    writeOptOut(home, "true");
    sonvale::analytics::capture("plugin_opened", {});
    EXPECT_EQ(sonvale::analytics::pendingRequests(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.connections(), 0);
}

// One missing "/" in a hand edit: the file stays byte for byte (the user's
// opt-out and language with it), whoever saves; the install id lives in
// memory for the session; the log says once that the file could not be read.
TEST_F(PluginAnalytics, AFileThatCannotBeReadIsNeverSavedOver)
{
    // The first VALUE element is never closed, so the closing PROPERTIES tag does not match and
    // the XML as a whole fails to parse.
    const std::string broken = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                               "  <VALUE name=\"sonvale.analytics.disabled\" val=\"true\">\n"
                               "  <VALUE name=\"sonvale.ui.language\" val=\"de\"/>\n</PROPERTIES>\n";
    writeSettings(home, broken);
    // Started before the first call that needs the settings, so the single log line falls inside
    // it.
    sonvale::log::Capture log;
    sonvale::analytics::capture("plugin_opened", {});
    const auto id = sonvale::analytics::installId();
    EXPECT_EQ(id.length(), 36);
    EXPECT_EQ(sonvale::analytics::installId(), id) << "the same id for the whole session";
    // Two unrelated settings are saved, since each could be the one that overwrites the broken
    // file.
    sonvale::stopconfirm::setShouldAsk(false);
    sonvale::uiscale::save(125);
    EXPECT_FALSE(sonvale::stopconfirm::shouldAsk()) << "the change holds in this process";
    // The sender has to be idle first; an empty request list would prove nothing while a post was
    // still on its way.
    ASSERT_TRUE(waitFor([&] { return sonvale::analytics::pendingRequests() == 0; }));
    EXPECT_TRUE(server.requests().empty()) << "the opt-out it may hold is honoured";
    EXPECT_EQ(readFile(home.settingsFile()), broken);
    EXPECT_EQ(log.count("could not be read"), 1) << "one line, not one per reader";

    // Mended by hand: read and saved as usual again, with the changes made
    // meanwhile written into it and its opt-out kept.
    writeOptOut(home, "true");
    EXPECT_TRUE(sonvale::analytics::installIdIfEnabled().isEmpty());
    // The loop only reads the file, so the held-back changes must be written without another save
    // to prompt them. That can take longer than the usual five seconds, hence the wider limit.
    ASSERT_TRUE(waitFor([&] { return readFile(home.settingsFile()).find("sonvale.ui.scale") != std::string::npos; },
                        30000));
    EXPECT_NE(readFile(home.settingsFile()).find(R"(name="sonvale.analytics.disabled" val="true")"), std::string::npos);
    EXPECT_TRUE(sonvale::analytics::installIdIfEnabled().isEmpty());
    sonvale::stopconfirm::setShouldAsk(true);
    EXPECT_TRUE(sonvale::stopconfirm::shouldAsk());
}

TEST_F(PluginAnalytics, HeardAboutAnswersAreExact)
{
    // The refused answer must send nothing: the wait below asks for exactly one request, and that
    // one has to be the "ai" answer.
    EXPECT_FALSE(sonvale::heardabout::submit("YouTube"));
    EXPECT_TRUE(sonvale::heardabout::eventProperties("YouTube").isVoid());
    EXPECT_TRUE(sonvale::heardabout::submit("ai"));
    ASSERT_TRUE(waitFor([&] { return sonvale::analytics::pendingRequests() == 0 && server.requests().size() == 1; }));
    EXPECT_NE(server.requests()[0].find(R"("event":"heard_about_answered","properties":{"heard_from":"ai",)"),
              std::string::npos);
    // The answer just submitted does not change the result; the two arguments decide it.
    EXPECT_TRUE(sonvale::heardabout::shouldAsk(false, true));
    EXPECT_FALSE(sonvale::heardabout::shouldAsk(true, true));
}

// The last live processor stops the sender: a post that hangs is cancelled
// and the worker joined, promptly; a second instance keeps it going.
TEST_F(PluginAnalytics, LastProcessorStopsAHangingSender)
{
    // Declared before the server whose script refers to it, so it is destroyed only after that
    // server's thread has been joined.
    std::atomic<int> arrived{0};
    TlsServer hanging(identity, [&](Exchange& e) {
        e.readBody();
        arrived.fetch_add(1);
        e.stall();
    });
    sonvale::analytics::SenderConfig c = sonvale::analytics::productionSenderConfig();
    c.endpoint = "https://localhost:" + std::to_string(hanging.port()) + "/i/v0/e/";
    c.options.extraRootsPem = ca.certificatePem();
    // Far above the 1500 ms allowed below, so a quick end can only come from cancelling the post
    // and not from its timeout.
    c.options.timeoutMs = 60000;
    sonvale::analytics::useSenderForTesting(c);

    // Declared before the processors so that JUCE is still up when they are destroyed.
    juce::ScopedJuceInitialiser_GUI gui;
    auto first = std::make_unique<SonvaleProcessor>();
    auto second = std::make_unique<SonvaleProcessor>();
    sonvale::analytics::capture("plugin_opened", {});
    // The post must really be hanging in the server's script before the processors go; otherwise
    // the test could pass with no request to cancel.
    ASSERT_TRUE(waitFor([&] { return arrived.load() == 1; }));
    first.reset();
    EXPECT_TRUE(sonvale::analytics::hasWorkerThread()) << "another instance lives";

    const auto start = std::chrono::steady_clock::now();
    second.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1500);
    EXPECT_FALSE(sonvale::analytics::hasWorkerThread());
    EXPECT_EQ(sonvale::analytics::pendingRequests(), 0);
    // The registry is shared by the whole process, so it is cleared for the tests that follow.
    SessionRegistry::instance().resetForTesting();
}

// "plugin_opened" once per editor opening, with "first_open" only the first
// time for this user; a language change rebuilds the view, not the editor.
TEST_F(PluginAnalytics, PluginOpenedOncePerEditorNotPerLanguageChange)
{
    juce::ScopedJuceInitialiser_GUI gui;
    // Filters by event name, so other events sent meanwhile do not disturb the count.
    auto opened = [&] {
        std::vector<std::string> bodies;
        for (const auto& r : server.requests())
            if (r.find(R"("event":"plugin_opened")") != std::string::npos)
                bodies.push_back(r);
        return bodies;
    };
    {
        SonvaleProcessor p;
        {
            // If a rebuild counted as an opening, this editor alone would send three events
            // instead of one.
            SonvaleEditor editor(p);
            SonvaleEditor::rebuildAllForLanguage(nullptr, false);
            SonvaleEditor::rebuildAllForLanguage(nullptr, false);
        }
        { SonvaleEditor again(p); }
        // Waited for before the last processor stops the sender.
        ASSERT_TRUE(waitFor([&] { return sonvale::analytics::pendingRequests() == 0 && opened().size() >= 2; }));
    }
    // Read again once the processor is gone. The wait accepts two or more, so it is the exact
    // count below that catches a surplus event.
    const auto bodies = opened();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find(R"("first_open":true)"), std::string::npos);
    EXPECT_NE(bodies[1].find(R"("first_open":false)"), std::string::npos);
    SessionRegistry::instance().resetForTesting();
}

// Run by InstallIdIsStableAcrossProcesses in a process of its own.
TEST(DISABLED_InstallIdChild, PrintsTheInstallId)
{
    // The parent process searches the output for this prefix and takes the id right after it, so
    // the two must change together.
    std::printf("install-id=%s\n", sonvale::analytics::installId().toRawUTF8());
}

TEST(InstallId, StableAcrossProcesses)
{
    TempHome home;
    auto runChild = [] {
        // popen runs the command through a shell, where /proc/self would mean another process, so
        // the path names this process by its number.
        const std::string command = "/proc/" + std::to_string(getpid()) +
                                    "/exe --gtest_also_run_disabled_tests --gtest_filter=DISABLED_InstallIdChild.*";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        if (pipe != nullptr)
            pclose(pipe);
        // The prefix is 11 characters long and the next 36 are the id, which leaves out the
        // newline and the rest of the test output. Without the prefix the result is empty.
        const auto at = out.find("install-id=");
        return at == std::string::npos ? std::string() : out.substr(at + 11, 36);
    };
    const std::string first = runChild();
    const std::string second = runChild();
    // Needed beside the comparison, since two failed children would both return an empty string
    // and so be equal.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first, second);
    // Asked last, so this process has to find the id the children stored and not supply it.
    EXPECT_EQ(sonvale::analytics::installId().toStdString(), first);
}

// Each online service's address override, as a test host sets it with its
// own CA: logged as in use, and the CA is trusted, so the request arrives.
TEST(ServiceOverrides, EveryOverrideIsLoggedAndTrustsTheTestCa)
{
    TempHome home;
    nettest::ProxyEnvironment proxies;
    wstest::TestCa ca{"Sonvale Services Test CA"};
    const auto identity = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    TlsServer server{identity, [](Exchange& e) {
                         e.readBody();
                         e.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                     }};
    const auto caFile = home.path / "test-ca.pem";
    // Written and closed before the variable that names it is set, so the first request already
    // finds the whole certificate.
    std::ofstream(caFile) << ca.certificatePem();
    ::setenv("SONVALE_SERVICES_CA_FILE", caFile.c_str(), 1);
    const std::string base = "https://localhost:" + std::to_string(server.port());

    struct Row {
        const char* variable;
        const char* path;
        std::function<void()> request;
    };
    const Row rows[] = {
        {"SONVALE_EVENTS_URL", "/i/v0/e/", [] { sonvale::analytics::capture("plugin_opened", {}); }},
        {"SONVALE_VERSION_URL", "/wp-json/sonvale/v1/version", [] {
             // The check runs in the background, so the row waits for it to finish before the
             // request and the log are examined.
             sonvale::update::checkInBackground();
             sonvale::update::waitForIdle();
         }},
        {"SONVALE_ANNOUNCE_URL", "/wp-json/sonvale/v1/announcements", [] {
             sonvale::announce::fetch::checkInBackground();
             sonvale::announce::fetch::waitForIdle();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variable);
        const std::string address = base + row.path;
        ::setenv(row.variable, address.c_str(), 1);
        // A new capture for each row, so a line logged for an earlier override cannot satisfy this
        // one.
        sonvale::log::Capture log;
        // The server is shared by all rows, so arrival is judged by growth: the second row starts
        // with at least one request already listed.
        const auto before = server.requests().size();
        row.request();
        ASSERT_TRUE(waitFor([&] { return server.requests().size() > before; }));
        EXPECT_NE(server.requests().back().find(row.path), std::string::npos);
        EXPECT_TRUE(log.contains(std::string(row.variable) + "=" + address + ": in use"));
    }
    // All three services stop while the server, the certificate file and the temporary home are
    // still there.
    sonvale::analytics::shutdown();
    sonvale::update::shutdown();
    sonvale::announce::fetch::shutdown();
    ::unsetenv("SONVALE_SERVICES_CA_FILE");
}
