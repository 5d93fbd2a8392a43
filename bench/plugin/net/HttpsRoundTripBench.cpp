// HTTPS GET round trips per second: our client against curl, both doing the
// same requests (fresh TCP connection and full TLS handshake each, no
// session resumption) to the same loopback TLS server with a CA made at run
// time. Rounds are interleaved (which side goes first alternates); the
// figure is the median rate and the median of the per-round ratios
// (ours / curl) with their spread.
#include "bench/BenchReport.h"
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
#include <functional>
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
        std::fprintf(stderr, "curl not installed (tools/setup.sh installs it): no baseline, nothing measured\n");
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

    // One warm-up of each, then interleaved rounds.
    bool ok = true;
    auto timed = [&ok](const std::function<bool()>& round) {
        const auto start = Clock::now();
        ok = round() && ok;
        return kRequests / seconds(start);
    };
    std::vector<double> ours, curl;
    sonvale::bench::interleave(
        kRounds, [&] { return timed([&] { return runOurs(url, options); }); },
        [&] { return timed([&] { return runCurl(url, caFile); }); }, ours, curl);
    std::remove(caFile.c_str());
    if (!ok) {
        std::fprintf(stderr, "a round failed: no figures\n");
        return 1;
    }
    std::fprintf(stderr, "HTTPS GET round trips, %d per round, %d rounds, fresh connection and handshake each\n",
                 kRequests, kRounds);
    sonvale::bench::pairedFigure("https_get_round_trips_per_second", ours, curl, "requests/s");
    return 0;
}
