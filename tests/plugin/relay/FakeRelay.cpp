/*
 * Runs a Python relay script as a child process and drives it with one JSON document per line:
 * commands go out over a socket that is the child's standard input, and answers come back through
 * a pipe from its standard output. Construction returns only after the child has announced its
 * listening port, so url() is usable at once. Nothing but order ties an answer to its command, so
 * each command reads one line before the next is sent. Destruction ends the child's input, waits
 * for it to exit and removes the certificate files.
 */
#include "tests/plugin/relay/FakeRelay.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace relaytest {

namespace {

std::string scriptPath()
{
    // The variable's value replaces the whole script path, not just its directory.
    const char* dir = std::getenv("SONVALE_FAKE_RELAY");
    return dir != nullptr ? dir : SONVALE_FAKE_RELAY_SCRIPT;
}

} // namespace

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

FakeRelay::FakeRelay(const Options& options)
{
    spawn(options);
}

void FakeRelay::spawn(const Options& options)
{
    std::vector<std::string> args{"/usr/bin/python3", scriptPath()};
    if (!options.certificatePem.empty()) {
        // A writable array, because mkdtemp() replaces the X's in place.
        char pattern[] = "/tmp/fake-relay-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        tempDir = pattern;
        // Each temporary stream closes at the end of its statement, so both files are complete
        // before the child starts.
        std::ofstream(tempDir + "/cert.pem") << options.certificatePem;
        std::ofstream(tempDir + "/key.pem") << options.privateKeyPem;
        args.insert(args.end(), {"--cert", tempDir + "/cert.pem", "--key", tempDir + "/key.pem"});
        tls = true;
    }
    if (options.receiveBufferBytes > 0)
        args.insert(args.end(), {"--rcvbuf", std::to_string(options.receiveBufferBytes)});

    // A socket pair for the commands, so a write to a relay that died fails
    // with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting all four descriptors; the copies that dup2
    // makes on 0 and 1 lose the flag and stay open in it.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // These pointers refer into the strings of args, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If this process kept out[1] open, a read from fromChild
    // would never see end of file after the child exits.
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    // posix_spawn() returns the error number instead of setting errno, and pid has no defined
    // value after a failure.
    if (rc != 0) {
        pid = -1;
        throw std::runtime_error("could not start the fake relay: " + std::string(std::strerror(rc)));
    }
    // The first line is the child's greeting, such as {"listening": 40123}, and must be taken here
    // or the first command would read it as its answer. Interpreter start-up gets up to 20
    // seconds.
    const auto first = readLine(20000);
    if (!first)
        throw std::runtime_error("the fake relay did not start");
    listenPort = static_cast<std::uint16_t>(nlohmann::json::parse(*first).at("listening").get<int>());
}

FakeRelay::~FakeRelay()
{
    if (toChild >= 0)
        shutdown(toChild, SHUT_RDWR); // the relay ends when its input does
    if (pid > 0) {
        int status = 0;
        bool reaped = false;
        // Up to 500 polls 10 ms apart give the child about five seconds to leave by itself. After
        // that it is killed, and the blocking waitpid() collects it so that no zombie remains.
        for (int i = 0; i < 500 && !reaped; ++i) {
            reaped = waitpid(pid, &status, WNOHANG) == pid;
            if (!reaped)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    if (fromChild >= 0)
        close(fromChild);
    if (toChild >= 0)
        close(toChild);
    // rmdir() removes only an empty directory, so the two files go first.
    if (!tempDir.empty()) {
        std::remove((tempDir + "/cert.pem").c_str());
        std::remove((tempDir + "/key.pem").c_str());
        rmdir(tempDir.c_str());
    }
}

std::string FakeRelay::url(const std::string& host) const
{
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(listenPort) + "/ws";
}

// Returns the next line without its newline, or nothing on timeout, end of file or error. Bytes
// after the newline stay in buffered for the next call, as does a partial line when time runs out.
std::optional<std::string> FakeRelay::readLine(int timeoutMs)
{
    // One fixed deadline for the whole line, so output that trickles in can't extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = buffered.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return line;
        }
        // Rounded down to whole milliseconds: with 0.9 ms left this is 0 and the wait ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fromChild, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        // A signal only interrupts the wait; the loop goes round and works out the remaining time
        // again.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[65536];
        const ssize_t n = read(fromChild, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

// Failures come back as an object with "error" instead of an exception. An answer that isn't JSON
// gives a discarded value, since parse() is told not to throw.
nlohmann::json FakeRelay::command(const nlohmann::json& cmd)
{
    const std::string line = cmd.dump() + "\n";
    if (send(toChild, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return {{"error", "the fake relay is gone"}};
    const auto answer = readLine(10000);
    if (!answer)
        return {{"error", "no answer from the fake relay"}};
    return nlohmann::json::parse(*answer, nullptr, false);
}

void FakeRelay::on(const std::string& type, const nlohmann::json& actions, int times)
{
    // The answer is dropped, but waiting for it keeps the next command from reading it as its own.
    command({{"cmd", "on"}, {"type", type}, {"times", times}, {"do", actions}});
}

std::vector<nlohmann::json> FakeRelay::received(const std::string& type)
{
    std::vector<nlohmann::json> out;
    const auto s = state();
    // Checked first because indexing a const JSON object with an absent key is undefined; such a
    // state gives an empty list.
    if (!s.contains("texts"))
        return out;
    for (const auto& t : s["texts"])
        if (t["msg"].value("type", "") == type)
            out.push_back(t["msg"]);
    return out;
}

} // namespace relaytest
