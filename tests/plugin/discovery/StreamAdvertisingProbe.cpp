// A stream controller with the product's advertiser, driven line by line, so
// a suite in a network namespace can watch a Wi-Fi stream's advertisement.
//
//   stream_advertising_probe --socket PATH --unit PATH
//
//   start NAME   start a Wi-Fi stream -> "streaming PORT SESSIONID" or "failed"
//   stop         stop it -> "stopped DISCOVERYFAILED"
//   state        -> "discoveryFailed=D"
//   quit
#include "plugin/discovery/BonjourAdvertiser.h"
#include "plugin/discovery/DaemonSocket.h"
#include "tests/plugin/stream/StreamTestKit.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::string socketPath, unitPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--socket")
            socketPath = argv[i + 1];
        else if (key == "--unit")
            unitPath = argv[i + 1];
    }
    sonvale::discoveryd::setDaemonPathsForTesting(socketPath, unitPath);

    sonvale::testing::FakeHost host;
    sonvale::StreamServices services;
    services.advertiser = std::make_unique<BonjourAdvertiser>();
    auto controller = std::make_unique<StreamController>(&host, std::move(services));

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        if (command == "start") {
            controller->startAsync(line.substr(space + 1), "", false, "", nullptr);
            const bool streaming = sonvale::testing::eventually([&] { return host.state.load() == 3; }, std::chrono::seconds(60));
            if (streaming)
                std::cout << "streaming " << controller->lanServerPort() << " "
                          << controller->lanServer().sessionId() << std::endl;
            else
                std::cout << "failed" << std::endl;
        } else if (command == "stop") {
            controller->stop();
            std::cout << "stopped " << controller->discoveryFailed() << std::endl;
        } else if (command == "state") {
            std::cout << "discoveryFailed=" << controller->discoveryFailed() << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    controller.reset();
    return 0;
}
