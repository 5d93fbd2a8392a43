#pragma once
// What the command runner (CommandRunner.cpp) and its keeper program
// agree on. The keeper is a small program of its own, installed beside the
// module that holds the runner (in the plug-in's bundle,
// Sonvale.vst3/Contents/x86_64-linux/), so a run never copies the host: the
// runner starts it with posix_spawn as
//
//   sonvale-command-keeper <tool's absolute path> [tool's arguments...]
//
// in the tool's fixed environment, with exactly these descriptors open:
//   0 /dev/null, 1 the tool's output, 2 /dev/null,
//   kReportFd  the keeper writes one Report there once nothing below it is left,
//   kControlFd a byte from the runner, or its end of file (the runner gave
//              up, or died), stops the tool;
//   kToolFd    a Unix datagram socket: the keeper sends the tool's pidfd
//              there (SCM_RIGHTS) as soon as the tool runs, so that the
//              runner can still end the tool should the keeper be killed
//              and reaped by someone else (optional: without it, nothing);
// and as the leader of a process group of its own, apart from the host's (a
// terminal's signals to the host never reach it). The keeper makes itself
// the child subreaper, starts the tool in that same group, and kills and
// reaps everything below it when the tool ends or it is told to stop. A
// keeper that does not report and exit soon after that is killed by the
// runner with its whole group.
namespace sonvale::command::keeper {

inline constexpr const char* kProgramName = "sonvale-command-keeper";
inline constexpr int kReportFd = 3;
inline constexpr int kControlFd = 4;
inline constexpr int kToolFd = 5;

enum Kind : int {
    kExited = 1,     // value: the tool's exit code
    kSignalled = 2,  // value: the signal that ended it
    kNotStarted = 3, // value: the errno of the failed start (0: the keeper's own setup failed)
};

struct Report {
    int kind = kNotStarted;
    int value = 0;
};

} // namespace sonvale::command::keeper
