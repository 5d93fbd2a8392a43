#pragma once
// The one way the plug-in runs a system tool: an absolute path with an
// argument array (never a shell), stdin and stderr on /dev/null, a fixed
// minimal environment, a time limit and a cap on the output kept, no
// descriptor above 2 inherited.
//
// Nothing the tool starts outlives run(): the tool runs under a small keeper
// program (sonvale-command-keeper, see CommandKeeper.h) that is a child
// subreaper, so even a helper that left the tool's session (setsid) is
// re-parented to the keeper, which kills and reaps every process below it
// when the tool ends, overruns a limit or is cancelled. No privilege is
// needed for that. The limit and the cancel flag hold whatever the keeper
// does: one that has not stopped a moment after being told is killed with
// its tool and reaped. A keeper killed from outside takes its tool with it
// too, even when the host reaps its children itself or ignores SIGCHLD. The
// keeper is started with posix_spawn: the host is never copied (no fork, no
// atfork handlers, no malloc locks held across a copy).
// Thread: any; each call owns its child.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace sonvale::command {

struct Limits {
    int timeoutMs = 2000;               // from the start to the child's exit
    std::size_t outputCap = 1 << 20;    // bytes of standard output kept
    const std::atomic<bool>* cancel = nullptr; // raised: stop at once (checked every few ms)
};

enum class Status {
    Exited,        // ran to its end: see exitCode
    Signalled,     // ended by a signal it did not get from us
    TimedOut,      // killed at the time limit
    OutputTooLong, // killed when its output passed the cap (output holds the cap)
    NotStarted,    // not an absolute path, not there, not executable, no resources, or no keeper
    Cancelled,     // killed because the cancel flag was raised
};

struct Outcome {
    Status status = Status::NotStarted;
    int exitCode = -1;   // Exited only
    std::string output;  // standard output, at most the cap
};

// argv[0] is set to `path`; `args` follow it.
Outcome run(const std::string& path, const std::vector<std::string>& args, const Limits& limits = Limits());

// True for Exited with code 0.
bool succeeded(const Outcome& outcome);

// Where run() finds the keeper program: beside the module that holds the
// runner (the plug-in's Sonvale.so in its bundle; for a program that links
// the runner, such as a test, the program's own folder, where the build puts
// the keeper), found when the module loads. Empty when the module cannot be
// told. Without an executable keeper there, every run is NotStarted and one
// error line is logged.
const std::string& keeperPath();

} // namespace sonvale::command
