// Starts a relay probe and a share-code lookup, each on a check thread, then
// ends the process when a line arrives on stdin, with both still running:
// the exit must neither wait for the name server nor let a check thread use
// what static destruction has freed. With a WebSocket URL, a third check
// thread opens it and holds it until the check is cancelled, as a self-test
// does: a peer that never answers keeps it in the WebSocket layer at exit.
//   checkconn_exit_probe <probe relay url> <lookup relay url> <public host> [<ws url>]
#include "core/websocket/WebSocket.h"
#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/RelayProbe.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using namespace sonvale;

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: checkconn_exit_probe PROBE-URL LOOKUP-URL PUBLIC-HOST [WS-URL]\n");
        return 2;
    }
    // A name, so that a probe whose relay fails looks up a second one.
    checkconn::setPublicHostsForTest({{argv[3], 443}});
    RelayProbe probe;
    if (!probe.kick(argv[1], 30000))
        return 1;
    const std::string lookupUrl = argv[2];
    if (!checkconn::threads::launch([lookupUrl] { (void)pairlookup::resolve(lookupUrl, "123456", "session", 30000); }))
        return 1;
    if (argc == 5) {
        const std::string wsUrl = argv[4];
        if (!checkconn::threads::launch([wsUrl] {
                rtc::WebSocket::Configuration config;
                config.connectionTimeout = std::chrono::milliseconds(30000);
                auto socket = std::make_shared<rtc::WebSocket>(config);
                socket->open(wsUrl);
                while (!checkconn::threads::cancelled().load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                socket->resetCallbacks();
                socket->close();
            }))
            return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    char line[16];
    (void)std::fgets(line, sizeof line, stdin);
    return 0;
}
