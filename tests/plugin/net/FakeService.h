#pragma once
// A fake companion network service on a Unix socket that speaks the wire
// protocol exactly (frames cut by FrameReader, requests checked by
// decodeRequest, replies made by encodeReply), with the platform layer a
// client reaches it through: service states, start, the pipe (the server's
// process identified by SO_PEERCRED) and a clock.
//
// The test drives it: kill (listener and every connection gone, state
// stopped), restart, hang (connections stay open, nothing is answered),
// uninstall and disable. Its clock is either the steady clock or a virtual
// one that moves only when a path sleeps; actions can be scheduled on the
// virtual clock so a run is the same every time.
#include "plugin/net/ServiceClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonvale::netsvc::testing {

struct SeenRequest {
    Request request;
    std::uint64_t atMs;
};

class FakeService {
public:
    // virtualClock: nowMs moves only through the platform's sleepMs.
    explicit FakeService(bool virtualClock);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // --- the test's controls (any thread) -----------------------------------
    void kill();    // stops listening and drops every connection
    void restart(); // listens again (the same socket path)
    void hang(bool hung);
    void setInstalled(bool installed);
    void setDisabled(bool disabled);
    void setServiceVersion(std::uint32_t version);
    void setMdns(Mdns mdns);
    // registerStream is answered with a failure reply carrying `error`;
    // Error::ok registers again.
    void refuseRegistrations(Error error);
    // The tunnel a registration that asks for one is given; port 0: none.
    void setTunnel(std::uint16_t port, const std::uint8_t value[32]);
    void setTunnelStats(const std::uint64_t stats[11]);
    // Opens the service's tunnel: a CONNECT proxy on 127.0.0.1 that wants
    // Basic "sonvale:" + the value in hexadecimal, and relays only to
    // 127.0.0.1. Registrations that ask for a tunnel are given its port.
    std::uint16_t openTunnelProxy(const std::uint8_t value[32]);
    int tunnelsRelayed() const { return relayed.load(); }
    int tunnelsRefused() const { return refused.load(); }
    // The decoded Basic credential of every CONNECT, in arrival order.
    std::vector<std::string> proxyCredentials() const;
    // Runs `action` once the virtual clock reaches `atMs`.
    void at(std::uint64_t atMs, std::function<void()> action);

    std::vector<SeenRequest> requests() const;
    std::vector<std::uint64_t> pipeOpens() const; // times of every openPipe
    int connections() const;
    std::uint64_t now() const;
    // The secret of the last registration, to compare with what the path handed on.
    std::vector<std::uint8_t> lastSecret() const;

    // A platform for one ServicePath; several may share the service.
    std::unique_ptr<client::Platform> makePlatform();

    // --- the platform's side ----------------------------------------------------
    client::ServiceQuery query();
    std::uint32_t start();
    int connectPipe(std::uint32_t& errorCode);
    void sleep(std::uint32_t ms);

private:
    struct Conn {
        int fd = -1;
        bool greeted = false;
        std::unique_ptr<FrameReader> reader;
    };
    void loop();
    void listenLocked();
    void closeAllLocked();
    bool serve(Conn& conn); // false: drop the connection
    void runDue();
    void proxyLoop();
    void proxyServe(int fd);

    const bool virtualClock;
    std::string dir;
    std::string socketPath;
    int wakeFds[2] = {-1, -1};

    mutable std::mutex mu;
    int listenFd = -1;
    std::vector<Conn> conns;
    bool running = false;
    bool hung = false;
    bool installed = true;
    bool disabled = false;
    std::uint32_t serviceVersion = 70000;
    Mdns mdns = Mdns::serviceAdvertises;
    Error registerRefusal = Error::ok;
    std::uint16_t tunnelPort = 0;
    std::uint8_t tunnelValue[32] = {};
    bool statsSet = false;
    std::uint64_t stats[11] = {};
    std::uint16_t nextWifiPort = 29650; // below the ephemeral range: the re-bind tests take it for real
    std::map<std::uint32_t, std::uint16_t> registrations; // id -> public port
    std::vector<std::uint8_t> secret;
    std::vector<SeenRequest> seen;
    std::vector<std::uint64_t> opens;
    std::atomic<std::uint64_t> virtualNow{100000};
    std::multimap<std::uint64_t, std::function<void()>> scheduled;
    std::mutex scheduleMu;

    std::atomic<bool> quit{false};
    std::thread thread;

    int proxyFd = -1;
    std::string expectedCredential; // written before the proxy thread starts
    std::atomic<int> relayed{0};
    std::atomic<int> refused{0};
    std::vector<std::string> credentials; // guarded by mu
    std::thread proxyThread;
    std::mutex proxyConnMu;
    std::vector<std::thread> proxyConns; // guarded by proxyConnMu
};

} // namespace sonvale::netsvc::testing
