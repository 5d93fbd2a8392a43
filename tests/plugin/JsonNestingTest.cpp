// Every reader of JSON from outside (the relay, phones on the LAN, the
// announcement feed, the version and claim answers, the share-code lookup,
// the self-test probe, nft's listing) given 100,000 levels on a 256 KiB
// stack. JSON's parser and its tree's destruction do not recurse, so what
// each reader does with the tree must not either (a copy, a comparison or a
// print of a received tree recurses once per level).
#include "tests/plugin/DeepInput.h"
#include "core/lan/LanMessages.h"
#include "platform/Firewall.h"
#include "plugin/checkconn/RelayProbe.h"
#include "plugin/checkconn/SelfTest.h"
#include "plugin/online/AdMeasure.h"
#include "plugin/online/AnnounceFeed.h"
#include "plugin/online/UpdateRules.h"
#include "plugin/relay/RelayMessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace sonvale;

constexpr int kLevels = 100000;

TEST(JsonNesting, EveryReaderOfOutsideJsonTakesDeepInputOnASmallStack)
{
    const std::string arrays = repeat("[", kLevels) + repeat("]", kLevels);
    const std::string objects = repeat("{\"a\":", kLevels) + "0" + repeat("}", kLevels);
    // Each reader's own fields, deep where it reads them.
    auto inField = [&](const std::string& head) { return head + arrays + "}"; };
    const std::string shapes[] = {
        arrays,
        objects,
        repeat("[", kLevels), // never closed: the parse fails with the tree half built
        inField(R"({"type":"lan_unreachable","code":"123456","reason":"timeout","client":)"),
        inField(R"({"type":"session_created","sessionId":"s","minVersion":)"),
        inField(R"({"type":"probe_ok","sessionId":)"),
        inField(R"({"sessionId":"s","wsUrl":)"),
        inField(R"({"dl_id":)"),
        inField(R"({"version":"1.0.30","url":"https://sonvale.net/download/mac","notes":)"),
        inField(R"({"payload":"e30","signatures":)"),
        inField(R"({"type":"join_session","sessionId":)"),
        inField(R"({"nftables":[{"metainfo":)"),
    };
    const std::pair<const char*, std::function<void(const std::string&)>> readers[] = {
        { "relay message", [](const std::string& t) { (void)relaymsg::read(t); } },
        { "phone's LAN message", [](const std::string& t) {
              if (const auto m = lanmsg::parseStrict(t); m && m->is_object())
                  (void)m->contains("type");
          } },
        { "announcement feed", [](const std::string& t) { (void)announce::verifyFeed(t, {}, 1800000000, 0); } },
        { "version answer", [](const std::string& t) {
              (void)update::parse(t, false);
              (void)update::parseNews(t);
              (void)update::parseWinNetworkServiceOff(t);
              (void)update::parseWinNetworkServiceRemote(t);
              (void)update::parseWinNetworkServiceSkipFw(t);
          } },
        { "download claim answer", [](const std::string& t) { (void)admeasure::parseClaimReply(t); } },
        { "share-code lookup", [](const std::string& t) { (void)pairlookup::classify(200, t, "s"); } },
        { "self-test probe answer", [](const std::string& t) { (void)checkconn::selftest::readProbeAnswer(t, "s"); } },
        { "nft listing", [](const std::string& t) { (void)firewall::parseNftJson(t); } },
    };
    for (const auto& [name, read] : readers)
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(name) + ": " + shape.substr(0, 60));
            // A recursion per level ends the process here.
            runOnSmallStack([&] { read(shape); });
        }
}

} // namespace
