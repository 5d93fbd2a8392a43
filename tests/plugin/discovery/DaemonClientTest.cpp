// The daemon client over a scripted transport: what it sends, what each kind
// of answer makes of it.
#include "plugin/discovery/DaemonClient.h"

#include <deque>
#include <gtest/gtest.h>

using namespace sonvale::discoveryd;

namespace {

// Shared by the test and the transport: the client takes ownership of the transport, so this is
// how a test reaches the requests afterwards and adds replies between calls.
struct Script {
    std::deque<Reply> replies; // one per call; none left: nothing received
    std::vector<Request> sent;
};

class ScriptedTransport final : public Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<Script> s) : script(std::move(s)) {}
    Reply call(const Request& request) override
    {
        // The whole request is kept, even one that gets no reply, so tests can check its fields as
        // well as the order.
        script->sent.push_back(request);
        if (script->replies.empty())
            return {};
        Reply r = script->replies.front();
        script->replies.pop_front();
        return r;
    }

private:
    std::shared_ptr<Script> script;
};

// Carries protocol version 1, which the client accepts. The same reply with version 2 makes a
// start fail.
Reply ok() { return {true, true, 1, ""}; }
Reply refusal(std::string text) { return {true, false, 1, std::move(text)}; }

std::vector<std::string> ops(const Script& s)
{
    std::vector<std::string> out;
    for (const auto& r : s.sent)
        out.push_back(r.op);
    return out;
}

const std::map<std::string, std::string> kTxt = {{"codec", "opus_128"}, {"hasPin", "false"}};

} // namespace

TEST(DaemonClient, StartTurnsEachAnswerIntoResultAndText)
{
    // The transport's own text does not reach lastError: a timeout reads "daemon unreachable",
    // just like no reply at all.
    const Reply timeout{false, false, 0, "timeout"};
    const struct {
        const char* what;
        // Replies are used up in order, and a list that runs out means silence. A single ok()
        // therefore passes the hello and leaves the register unanswered.
        std::vector<Reply> replies;
        bool started;
        const char* lastError;
        std::vector<std::string> sent;
    } cases[] = {
        {"nothing received", {}, false, "daemon unreachable", {"hello"}},
        {"the transport timed out", {timeout}, false, "daemon unreachable", {"hello"}},
        {"hello refused with a text", {refusal("busy")}, false, "busy", {"hello"}},
        {"hello refused without a text", {refusal("")}, false, "refused", {"hello"}},
        {"hello of version 2", {{true, true, 2, ""}}, false, "protocol version mismatch", {"hello"}},
        {"register refused", {ok(), refusal("port not listening")}, false, "port not listening", {"hello", "register"}},
        {"register refused without a text", {ok(), refusal("")}, false, "refused", {"hello", "register"}},
        {"register not answered", {ok()}, false, "daemon unreachable", {"hello", "register"}},
        {"accepted", {ok(), ok()}, true, "", {"hello", "register"}},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<Script>();
        script->replies.assign(c.replies.begin(), c.replies.end());
        Client client(std::make_unique<ScriptedTransport>(script));
        EXPECT_EQ(client.start("Mix:50000", 50000, kTxt), c.started) << c.what;
        EXPECT_EQ(client.lastError(), c.lastError) << c.what;
        // The client counts as registered only after both steps passed. An accepted hello followed
        // by a refused register leaves it unregistered.
        EXPECT_EQ(client.isRegistered(), c.started) << c.what;
        EXPECT_EQ(ops(*script), c.sent) << c.what;
    }
}

TEST(DaemonClient, SendsTheShapesTheDaemonExpects)
{
    auto script = std::make_shared<Script>();
    // One reply each for hello, register, update and unregister. The second stop must not use a
    // fifth.
    script->replies = {ok(), ok(), ok(), ok()};
    Client client(std::make_unique<ScriptedTransport>(script));
    ASSERT_TRUE(client.start("Mix:50000", 50000, {}));
    const std::map<std::string, std::string> changed = {{"codec", "pcm"}};
    ASSERT_TRUE(client.update(changed));
    client.stop();
    client.stop(); // nothing left to withdraw

    ASSERT_EQ(ops(*script), (std::vector<std::string>{"hello", "register", "update", "unregister"}));
    const Request& reg = script->sent[1];
    EXPECT_EQ(reg.id, 1);
    EXPECT_EQ(reg.name, "Mix:50000");
    EXPECT_EQ(reg.port, 50000);
    EXPECT_TRUE(reg.hasTxt) << "register always carries a txt dictionary, even an empty one";
    EXPECT_TRUE(reg.txt.empty());
    // Update and unregister name the registration by the id that the register request carried, so
    // the three have to agree.
    EXPECT_EQ(script->sent[2].id, 1);
    EXPECT_TRUE(script->sent[2].hasTxt);
    EXPECT_EQ(script->sent[2].txt, changed);
    EXPECT_EQ(script->sent[3].id, 1);
    // Only register and update carry entries. Hello and unregister go out without a txt
    // dictionary.
    EXPECT_FALSE(script->sent[3].hasTxt);
    EXPECT_FALSE(script->sent[0].hasTxt);
}

TEST(DaemonClient, UpdateBeforeStartSendsNothingButKeepsTheEntries)
{
    auto script = std::make_shared<Script>();
    Client client(std::make_unique<ScriptedTransport>(script));
    EXPECT_FALSE(client.update(kTxt));
    EXPECT_TRUE(script->sent.empty());
    EXPECT_EQ(client.entries(), kTxt);

    client.stop();
    EXPECT_TRUE(script->sent.empty()) << "stop without a registration sends nothing";

    script->replies = {ok(), ok()};
    // Works without an earlier start and sends the full hello and register pair, which is why two
    // replies are scripted.
    EXPECT_TRUE(client.reRegister());
    ASSERT_EQ(script->sent.size(), 2u);
    EXPECT_EQ(script->sent[1].txt, kTxt) << "the next registration carries the kept entries";
}

TEST(DaemonClient, ReRegisterAndStopReadTheirReplies)
{
    auto script = std::make_shared<Script>();
    // The first two replies serve the start, the third passes the second hello and the fourth
    // refuses the register. Its empty text turns into "refused".
    script->replies = {ok(), ok(), ok(), refusal("")};
    Client client(std::make_unique<ScriptedTransport>(script));
    ASSERT_TRUE(client.start("Mix:50000", 50000, kTxt));
    EXPECT_FALSE(client.reRegister()) << "the hello passes, the register is refused";
    EXPECT_FALSE(client.isRegistered());
    EXPECT_EQ(client.lastError(), "refused");
    // Index 3 is the second register, after hello, register, hello. The name comes from the
    // earlier start, as reRegister takes none.
    EXPECT_EQ(script->sent[3].name, "Mix:50000");

    // All four earlier replies are used up by now. These serve the hello, the register and the
    // unregister sent by stop.
    script->replies = {ok(), ok(), refusal("gone")};
    ASSERT_TRUE(client.reRegister());
    client.stop();
    // A refused unregister still ends the registration on the client's side. The refusal shows
    // only in lastError.
    EXPECT_FALSE(client.isRegistered());
    EXPECT_EQ(client.lastError(), "gone");
}
