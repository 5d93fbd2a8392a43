// A small WebSocket server for interoperability tests with clients written
// elsewhere. Prints "PORT <n>" once listening, then echoes every message with
// its kind kept. Text commands:
//   "burst <n> <bytes>"  queue n binary messages of the given size, then close
//   "close"              close at once (after what is queued)
// Exits when standard input closes.
#include "core/websocket/rtc.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.connectionTimeout = std::chrono::milliseconds(10000);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--max-message")
            config.maxMessageSize = std::strtoull(argv[i + 1], nullptr, 10);
        else if (key == "--bind")
            config.bindAddress = argv[i + 1];
    }
    std::mutex mutex;
    std::set<std::shared_ptr<rtc::WebSocket>> clients; // guarded by mutex
    rtc::WebSocketServer server(config);
    server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
        {
            std::lock_guard lock(mutex);
            clients.insert(ws);
        }
        std::weak_ptr<rtc::WebSocket> weak = ws;
        ws->onMessage(
            [weak](rtc::binary data) {
                if (auto s = weak.lock())
                    s->send(std::move(data));
            },
            [weak](std::string text) {
                auto s = weak.lock();
                if (!s)
                    return;
                std::istringstream in(text);
                std::string command;
                in >> command;
                if (command == "burst") {
                    int count = 0;
                    std::size_t bytes = 0;
                    in >> count >> bytes;
                    for (int i = 0; i < count; ++i)
                        s->send(rtc::binary(bytes, static_cast<rtc::byte>(i & 0xff)));
                    s->close();
                } else if (command == "close") {
                    s->close();
                } else {
                    s->send(std::move(text));
                }
            });
        ws->onClosed([&, weak] {
            std::shared_ptr<rtc::WebSocket> gone = weak.lock();
            std::lock_guard lock(mutex);
            clients.erase(gone);
        });
    });
    std::printf("PORT %u\n", server.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    std::set<std::shared_ptr<rtc::WebSocket>> remaining;
    {
        std::lock_guard lock(mutex);
        remaining.swap(clients);
    }
    remaining.clear(); // outside the lock: destruction waits for running callbacks
    rtc::Cleanup();    // no I/O thread may outlive the locals its callbacks use
    return 0;
}
