#pragma once
// Two network probes that tell a Remote stream's problems apart.
//
// RelayProbe: can this computer open a plain TCP connection to the relay
// host at all, and when not, does the internet work (TCP to a public DNS
// resolver on port 443). One probe thread at a time, in the background, so
// the check's snapshot never waits; results stay until the next probe.
//
// pairlookup: what a six-digit share code resolves to on the relay
// (GET /pair/<code>): this session, another session or none, or not checked.
// TLS for a secure relay endpoint (the project's HTTPS client), plain HTTP
// for a "ws://" one; at most 4096 bytes of the answer are read.
//
// Every connect and request is bounded by its time limit and gives up when
// the check threads' cancel flag is raised. Nothing here throws.
// Thread: kick from any thread; the rest on the check's worker.
#include "plugin/checkconn/CheckRecords.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sonvale {

namespace checkconn {

// A TCP connect to host:port (name resolved within the limit), closed at
// once. True when it connected within `timeoutMs`.
bool tcpConnects(const std::string& host, std::int32_t port, int timeoutMs);

// The two public resolvers of the probes (anycast, TCP on 443). Tests put
// loopback addresses here; nothing else changes them.
std::vector<HostPort> publicHosts();
void setPublicHostsForTest(std::vector<HostPort> hosts); // empty: the defaults

} // namespace checkconn

class RelayProbe {
public:
    struct State {
        std::atomic<checkconn::Tri> relay{checkconn::Tri::NoResult};      // NoResult: not tested; Yes: connected
        std::atomic<checkconn::Tri> publicHost{checkconn::Tri::NoResult}; // NoResult: not tested; Yes: connected
        std::atomic<bool> running{false};
    };

    RelayProbe() : state(std::make_shared<State>()) {}

    // Starts one probe unless one runs; returns at once. False when none started.
    bool kick(const std::string& relayUrl, int timeoutMs);

    // The probe body: relay first, the public hosts only when it fails.
    static void run(State& state, const checkconn::HostPort& relay, int timeoutMs);

    const State& results() const { return *state; }

private:
    std::shared_ptr<State> state;
};

namespace pairlookup {

struct HttpReply {
    int status = 0; // 0: no HTTP answer
    std::string body; // at most 4096 bytes
};

inline constexpr std::size_t kMaxBody = 4096;

checkconn::ShareCodeLookup resolve(const std::string& relayUrl, const std::string& code,
                                   const std::string& expectedSessionId, int timeoutMs);

// Empty when no lookup can be made.
std::string lookupUrl(const std::string& relayUrl, const std::string& code);

HttpReply httpGet(const std::string& url, int timeoutMs);

checkconn::ShareCodeLookup classify(int status, const std::string& body, const std::string& expectedSessionId);

// A replaceable transport; when set, httpGet returns its answer.
using Transport = std::function<HttpReply(const std::string& url, int timeoutMs)>;
Transport& transportOverride();

// Further trust anchors (PEM) for the lookup's TLS, besides the system's;
// for tests with a CA of their own. Empty: none.
void setExtraRootsPem(std::string pem);

} // namespace pairlookup

} // namespace sonvale
