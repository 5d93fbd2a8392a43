#pragma once
// The fake relay (fake_relay.py, on Debian's python3-websockets) as a child
// process of the test: started on 127.0.0.1 (ws, or wss with a certificate
// the test made), driven by one JSON command per line. Every answer is
// awaited at most 10 s, so a stuck relay fails the test instead of hanging
// it; the destructor ends and reaps the child on every path.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace relaytest {

class FakeRelay {
public:
    struct Options {
        std::string certificatePem; // empty: ws://
        std::string privateKeyPem;
        int receiveBufferBytes = 0; // 0: the kernel's default
    };
    FakeRelay();
    explicit FakeRelay(const Options& options);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::uint16_t port() const { return listenPort; }
    // "ws://127.0.0.1:<port>/ws" (or wss:// and `host` for a certificate name).
    std::string url(const std::string& host = "127.0.0.1") const;

    // One command; its answer, or {"error": ...} when none came.
    nlohmann::json command(const nlohmann::json& cmd);
    nlohmann::json state() { return command({{"cmd", "state"}}); }
    // Scripts the answer to the next `times` messages of `type` (-1: always).
    void on(const std::string& type, const nlohmann::json& actions, int times = 1);
    void push(const nlohmann::json& data) { command({{"cmd", "push"}, {"data", data}}); }

    // Text messages of a type received so far, oldest first.
    std::vector<nlohmann::json> received(const std::string& type);
    int count(const std::string& type) { return static_cast<int>(received(type).size()); }

private:
    void spawn(const Options& options);
    std::optional<std::string> readLine(int timeoutMs);

    int pid = -1;
    int toChild = -1;
    int fromChild = -1;
    std::string buffered;
    std::string tempDir;
    bool tls = false;
    std::uint16_t listenPort = 0;
};

} // namespace relaytest
