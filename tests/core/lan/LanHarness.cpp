// A LAN server on a loopback address driven from standard input, for the
// Python suite that talks to it with real WebSocket clients.
//
// Options (all optional):
//   --bind ADDR --no-config --name S --pin S --codec S --channels N --rate N
//   --bitrate N --join-deadline-ms N --disable-recording --talkback-allowed
//   --history-bytes N --repair-seconds N --epoch HEX --manual-clock
//   --request-hook accept|deny|none|block
// Commands, one JSON object per line on stdin ("cmd" names it):
//   frames {count, payload, codec, channels, rate, skip:[seq...]}: frames the
//          next sequence numbers, stores each in the history, broadcasts all
//          but the skipped ones
//   talkback_allowed {value}   disconnect_all   timecode {text}
//   drops {host, encoder, seq}   new_source {history_bytes, seconds, epoch}
//   advance_ms {ms}   request_hook {mode}   release_hook {result}   disable_recording {value}
//   config {name, pin, codec, channels, rate, bitrate}
//   stats   stop   start   quit
// Every event is one JSON object per line on stdout ("event" names it);
// every command is answered with {"event":"ok","cmd":...} after it is done.
#include "core/media/AudioFrame.h"
#include "core/lan/EmbeddedServer.h"
#include "core/media/SendHistory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;
using sonvale::EmbeddedServer;

namespace {

std::mutex gOutLock;

// Called from the command loop and from server callbacks. The text is built before the lock is
// taken, and the lock covers text, newline and flush, so events never mix within a line. The flush
// matters because output to a pipe is otherwise held back in a buffer and the script would wait
// for it.
void emit(json event)
{
    const std::string line = event.dump();
    std::lock_guard lock(gOutLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Options {
    std::string bind = "127.0.0.1";
    bool configure = true;
    std::string name = "Final Mix";
    std::string pin;
    std::string codec = "opus_128";
    int channels = 2;
    int rate = 48000;
    int bitrate = 128;
    // Negative leaves the server's own deadline alone; main() passes on only values from 0 up.
    long joinDeadlineMs = -1;
    bool disableRecording = false;
    bool talkbackAllowed = false;
    // 0 means no history at all: the server then gets a null repair source.
    std::uint64_t historyBytes = 0;
    int repairSeconds = 0;
    std::uint32_t epoch = 0x1234abcd;
    bool manualClock = false;
    std::string requestHook = "accept";
};

// The scripted host side of talkback: answers requests as told, or blocks
// until the script releases the call.
struct HookScript {
    // Guards `mode`, `haveResult` and `result`, which the command loop writes while a request may
    // be waiting.
    std::mutex lock;
    std::condition_variable released;
    std::string mode;
    bool haveResult = false;
    bool result = false;

    bool request()
    {
        // Sent before the lock is taken and before any blocking, so the script learns of the
        // request and can answer it with release_hook.
        emit({{"event", "talkback_request"}});
        std::unique_lock guard(lock);
        if (mode == "deny")
            return false;
        // Every mode other than deny and block accepts, an unknown word included.
        if (mode != "block")
            return true;
        // Waiting gives up the lock, which lets the command loop store the result. The condition
        // also covers a result that was stored before the wait began: the call then returns at
        // once.
        released.wait(guard, [&] { return haveResult; });
        // Uses up the result, so the next blocked request needs a release of its own.
        haveResult = false;
        return result;
    }
};

struct ManualClock {
    // Nanoseconds, starting at one second. Atomic because the server reads it through its clock
    // callback while the command loop moves it on.
    std::atomic<std::int64_t> nowNs{1000000000};
    std::chrono::steady_clock::time_point now() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs.load()));
    }
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument and steps `i` past it, so the loop does not read a value as
        // an option. At the end of the list it gives an empty string.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--bind") o.bind = next();
        else if (a == "--no-config") o.configure = false;
        else if (a == "--name") o.name = next();
        else if (a == "--pin") o.pin = next();
        else if (a == "--codec") o.codec = next();
        else if (a == "--channels") o.channels = std::stoi(next());
        else if (a == "--rate") o.rate = std::stoi(next());
        else if (a == "--bitrate") o.bitrate = std::stoi(next());
        else if (a == "--join-deadline-ms") o.joinDeadlineMs = std::stol(next());
        else if (a == "--disable-recording") o.disableRecording = true;
        else if (a == "--talkback-allowed") o.talkbackAllowed = true;
        else if (a == "--history-bytes") o.historyBytes = std::stoull(next());
        else if (a == "--repair-seconds") o.repairSeconds = std::stoi(next());
        else if (a == "--epoch") o.epoch = static_cast<std::uint32_t>(std::stoul(next(), nullptr, 16));
        else if (a == "--manual-clock") o.manualClock = true;
        else if (a == "--request-hook") o.requestHook = next();
        else {
            // Exits with 2, which the script can tell from the 1 of a server that failed to start.
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    // Shared with the request hook, which keeps its own reference for as long as the server holds
    // that hook.
    auto hooks = std::make_shared<HookScript>();
    hooks->mode = options.requestHook;
    auto clock = std::make_shared<ManualClock>();

    EmbeddedServer server;
    if (options.joinDeadlineMs >= 0)
        server.setJoinDeadlineForTesting(std::chrono::milliseconds(options.joinDeadlineMs));
    if (options.manualClock)
        server.setRepairClockForTest([clock] { return clock->now(); });
    // Runs at startup, after a mode change and before every restart, as a stop drops the hooks.
    // For the mode "none" the request hook stays empty, so the server sees a host without one.
    auto installHooks = [&] {
        EmbeddedServer::TalkbackRequestHook request;
        std::string mode;
        {
            // Held only for the copy, so the server is not called with this lock taken.
            std::lock_guard guard(hooks->lock);
            mode = hooks->mode;
        }
        if (mode != "none")
            request = [hooks] { return hooks->request(); };
        server.setTalkbackHost(
            request, [] { emit({{"event", "talkback_ended"}}); },
            [](const std::uint8_t* data, std::size_t n) {
                emit({{"event", "talkback_push"}, {"length", n}, {"flags", data[1]}});
            });
    };
    installHooks();
    server.onListenerCountChanged([](int count) { emit({{"event", "listener_count"}, {"count", count}}); });
    if (options.configure)
        server.setStreamConfig(options.name, options.pin, options.codec, options.channels, options.rate,
                               options.bitrate);
    server.setDisableRecording(options.disableRecording);

    // Shared by the server, which resends from it, and the frames command, which fills it.
    std::shared_ptr<sonvale::SendHistory> history;
    auto newSource = [&](std::uint64_t bytes, int seconds, std::uint32_t epoch) {
        history = bytes ? std::make_shared<sonvale::SendHistory>(bytes, epoch) : nullptr;
        server.setRepairSource(history, seconds);
    };
    newSource(options.historyBytes, options.repairSeconds, options.epoch);

    // Hooks, callback, configuration and history are all set by now, so the first client meets a
    // complete server. The system picks the port and the listening event passes it on.
    const std::uint16_t port = server.start(0, options.bind);
    if (port == 0) {
        emit({{"event", "start_failed"}});
        return 1;
    }
    if (options.talkbackAllowed)
        server.setTalkbackAllowed(true);
    // Memory figures mean little under AddressSanitizer (quarantine, shadow).
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
    emit({{"event", "listening"}, {"port", port}, {"sessionId", server.sessionId()}, {"sanitized", sanitized}});

    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> frame;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        // With false as the last argument a syntax error gives a discarded value instead of an
        // exception, so one bad line does not end the program.
        const json command = json::parse(line, nullptr, false);
        // Valid JSON that is not an object, such as a bare 5, has no "cmd" and is refused here
        // too.
        if (command.is_discarded() || !command.contains("cmd")) {
            emit({{"event", "bad_command"}, {"line", line}});
            continue;
        }
        const std::string cmd = command["cmd"];
        json reply = {{"event", "ok"}, {"cmd", cmd}};
        if (cmd == "frames") {
            const int count = command.value("count", 1);
            const std::size_t payload = command.value("payload", 320);
            // Skipped frames are still numbered and stored, only not broadcast. To a client they
            // look lost, and it can ask for them again.
            std::set<std::uint32_t> skip;
            for (const auto& s : command.value("skip", json::array()))
                skip.insert(s.get<std::uint32_t>());
            sonvale::FrameHeader header;
            header.version = 1;
            header.codec = static_cast<std::uint8_t>(command.value("codec", 1));
            header.channels = static_cast<std::uint8_t>(command.value("channels", 2));
            header.bitsPerSample = 32;
            header.sampleRate = command.value("rate", 48000);
            header.payloadLength = static_cast<std::uint32_t>(payload);
            frame.resize(sonvale::kFrameHeaderBytes + payload);
            for (int i = 0; i < count; ++i) {
                header.sequence = sequence;
                // Each frame moves the timestamp on by 960, whatever rate was asked for: sequence
                // 3 gives 2880. At 48000 that is 20 ms a frame.
                header.timestamp = sequence * 960u;
                sonvale::writeFrameHeader(header, frame.data());
                // The content follows from the sequence and the position alone, so a client can
                // work out what it should have received: sequence 10 starts with 310 & 0xFF = 54,
                // then 55.
                for (std::size_t b = 0; b < payload; ++b)
                    frame[sonvale::kFrameHeaderBytes + b] = static_cast<std::uint8_t>((sequence * 31 + b) & 0xFF);
                // Stored before it is broadcast, so a client that reacts at once can already find
                // the frame in the history.
                if (history)
                    history->store(frame.data(), frame.size(), sequence);
                if (!skip.count(sequence))
                    server.broadcastAudio(frame.data(), frame.size());
                ++sequence;
            }
            // The first number not yet used: three frames from 0 give 3.
            reply["next"] = sequence;
        } else if (cmd == "talkback_allowed") {
            server.setTalkbackAllowed(command.value("value", false));
        } else if (cmd == "disconnect_all") {
            server.disconnectAllListeners();
        } else if (cmd == "timecode") {
            reply["result"] = server.sendTimecodeState(command.value("text", ""));
        } else if (cmd == "drops") {
            server.reportSenderDrops(command.value("host", 0ull), command.value("encoder", 0ull),
                                     command.value("seq", 0u));
        } else if (cmd == "new_source") {
            // The epoch is hexadecimal text, as on the command line: "1f" means 31. Leaving out
            // history_bytes removes the history.
            newSource(command.value("history_bytes", 0ull), command.value("seconds", 0),
                      static_cast<std::uint32_t>(std::stoul(command.value("epoch", std::string("0")), nullptr, 16)));
            // A new source counts its frames from 0 again.
            sequence = 0;
        } else if (cmd == "advance_ms") {
            // Milliseconds to nanoseconds: 250 adds 250000000. This has an effect only with
            // --manual-clock, since otherwise the server was never given this clock.
            clock->nowNs.fetch_add(command.value("ms", 0ll) * 1000000);
        } else if (cmd == "request_hook") {
            {
                // The inner block ends the lock before installHooks() runs. That takes the same
                // mutex, which is not recursive, and would block forever.
                std::lock_guard guard(hooks->lock);
                hooks->mode = command.value("mode", std::string("accept"));
            }
            installHooks();
        } else if (cmd == "release_hook") {
            std::lock_guard guard(hooks->lock);
            // The result stays stored if no request is waiting, and the next one that blocks takes
            // it.
            hooks->result = command.value("result", true);
            hooks->haveResult = true;
            hooks->released.notify_all();
        } else if (cmd == "disable_recording") {
            server.setDisableRecording(command.value("value", true));
        } else if (cmd == "config") {
            // Missing fields do not keep their current values: name and codec return to the
            // startup options, the others to the fixed defaults written here.
            server.setStreamConfig(command.value("name", options.name), command.value("pin", std::string()),
                                   command.value("codec", options.codec), command.value("channels", 2),
                                   command.value("rate", 48000), command.value("bitrate", 0));
        } else if (cmd == "stats") {
            const auto repair = server.repairStats();
            reply["repair"] = {{"requests", repair.requests},
                               {"framesResent", repair.framesResent},
                               {"bytesResent", repair.bytesResent},
                               {"framesUnavailable", repair.framesUnavailable},
                               {"requestsRejected", repair.requestsRejected}};
            const auto drops = server.sendDropStats();
            // Starts as an array, so that no clients gives [] and not null.
            json clients = json::array();
            for (const auto& c : drops.clients)
                clients.push_back({{"id", c.clientId}, {"frames", c.frames}, {"bytes", c.bytes}, {"runs", c.runs}});
            reply["drops"] = {{"frames", drops.frames}, {"bytes", drops.bytes}, {"clients", clients}};
            reply["closes"] = {{"backlog", drops.backlogCloses}, {"flood", drops.floodCloses}};
            reply["listeners"] = server.listenerCount();
            reply["running"] = server.isRunning();
            reply["port"] = server.port();
        } else if (cmd == "stop") {
            server.stop();
        } else if (cmd == "start") {
            // The hooks went with the last stop, so they come back before the server takes clients
            // again.
            installHooks();
            // Asks for any free port again, so clients must use the port from this reply. A failed
            // start shows only as port 0; the event is still "ok".
            reply["port"] = server.start(0, options.bind);
        } else if (cmd == "quit") {
            // Answered here because the break skips the shared emit at the end of the loop.
            emit(reply);
            break;
        } else {
            // Replaces the prepared "ok" as a whole, so an unknown command gets the same event as
            // an unreadable line.
            reply = {{"event", "bad_command"}, {"line", line}};
        }
        emit(reply);
    }
    // Reached by quit and also when standard input closes, so the server stops when the script
    // goes away.
    server.stop();
    return 0;
}
