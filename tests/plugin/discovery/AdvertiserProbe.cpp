// The product's advertiser driven line by line, for the suites that run it
// inside a network namespace beside a real daemon and a real avahi.
//
//   advertiser_probe --socket PATH --unit PATH
//
// Commands on stdin, one per line; each is answered with one line on stdout:
//   start PORT NAME     advertise NAME (\xHH escapes allowed) on PORT with
//                       the five TXT entries of a Wi-Fi stream -> "ok"
//   update KEY=VALUE    change one TXT entry -> "ok"
//   stop                withdraw -> "ok"
//   state               -> "advertising=A daemon=D pending=P error=E"
//   quit
#include "plugin/discovery/BonjourAdvertiser.h"
#include "plugin/discovery/DaemonSocket.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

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

    BonjourAdvertiser::Txt txt = {{"codec", "opus_128"}, {"channels", "2"}, {"sampleRate", "48000"},
                                  {"hasPin", "false"}, {"sessionId", "probe-session"}};
    BonjourAdvertiser advertiser;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "start") {
            const auto gap = rest.find(' ');
            const int port = std::stoi(rest.substr(0, gap));
            advertiser.startAdvertising(unescape(rest.substr(gap + 1)), static_cast<std::uint16_t>(port), txt);
            std::cout << "ok" << std::endl;
        } else if (command == "update") {
            const auto eq = rest.find('=');
            txt[rest.substr(0, eq)] = rest.substr(eq + 1);
            advertiser.updateTxtRecord(txt);
            std::cout << "ok" << std::endl;
        } else if (command == "stop") {
            advertiser.stopAdvertising();
            std::cout << "ok" << std::endl;
        } else if (command == "state") {
            advertiser.flushForTesting();
            std::cout << "advertising=" << advertiser.isAdvertising() << " daemon=" << advertiser.usingDaemon.load()
                      << " pending=" << advertiser.attemptPending.load() << " error=" << advertiser.lastError.load()
                      << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    return 0;
}
