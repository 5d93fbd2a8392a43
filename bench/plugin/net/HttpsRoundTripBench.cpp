// HTTPS GET round trips per second: our client against curl, both doing the
// same requests (fresh TCP connection and full TLS handshake each, no
// session resumption) to the same loopback TLS server with a CA made at run
// time. Rounds alternate between the two; the report is the median of the
// per-round ratios (ours / curl), so it holds across machines.
#include "plugin/net/PinnedHttps.h"
#include "tests/plugin/net/TlsTestServer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 100;
constexpr int kRounds = 7;
const char* const kCurl = "/usr/bin/curl";

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// kRequests sequential GETs with our client; true when all answered 200.
bool runOurs(const std::string& url, const sonvale::pinnedhttps::Options& options)
{
    for (int i = 0; i < kRequests; ++i)
        if (sonvale::pinnedhttps::get(url + std::to_string(i), options, nullptr).status != 200)
            return false;
    return true;
}

// The same requests from one curl process (its start-up is spread over them).
bool runCurl(const std::string& url, const std::string& caFile)
{
    const std::string glob = url + "[0-" + std::to_string(kRequests - 1) + "]";
    std::vector<std::string> args = {kCurl, "--silent", "--fail", "--no-sessionid", "--proto", "=https",
                                     "--cacert", caFile, "--noproxy", "*", glob};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kCurl, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main()
{
    if (access(kCurl, X_OK) != 0) {
        std::printf("curl not installed (tools/setup.sh installs it): no baseline, nothing measured\n");
        return 0;
    }
    wstest::TestCa ca("Sonvale Bench CA");
    const auto identity = ca.issue({"DNS:localhost"});
    const std::string caFile = "/tmp/sonvale-bench-ca-" + std::to_string(getpid()) + ".pem";
    std::ofstream(caFile) << ca.certificatePem();

    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
                              "Connection: close\r\n\r\n{\"latest\":\"1.0\"}\n";
    nettest::TlsServer server(identity, [&reply](nettest::Exchange& e) { e.send(reply); });
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/v1/version?n=";

    sonvale::pinnedhttps::Options options;
    options.extraRootsPem = ca.certificatePem();
    options.timeoutMs = 10000;

    // One warm-up of each, then alternating measured rounds.
    if (!runOurs(url, options) || !runCurl(url, caFile)) {
        std::printf("warm-up failed: no figures\n");
        std::remove(caFile.c_str());
        return 1;
    }
    std::vector<double> ours, curl, ratios;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        const bool oursOk = runOurs(url, options);
        const double oursRate = kRequests / seconds(start);
        start = Clock::now();
        const bool curlOk = runCurl(url, caFile);
        const double curlRate = kRequests / seconds(start);
        if (!oursOk || !curlOk) {
            std::printf("round %d failed (ours %d, curl %d)\n", round, oursOk, curlOk);
            std::remove(caFile.c_str());
            return 1;
        }
        ours.push_back(oursRate);
        curl.push_back(curlRate);
        ratios.push_back(oursRate / curlRate);
    }
    std::remove(caFile.c_str());
    std::printf("HTTPS GET round trips, %d per round, %d rounds, fresh connection and handshake each\n", kRequests,
                kRounds);
    std::printf("  pinnedhttps  median %.0f requests/s\n", median(ours));
    std::printf("  curl         median %.0f requests/s\n", median(curl));
    std::printf("  ratio ours/curl: median %.2f (min %.2f, max %.2f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
