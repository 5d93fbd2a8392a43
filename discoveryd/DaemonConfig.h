#pragma once
// The daemon's settings: its socket path and the group whose members may use
// it. Read from the command line and a small configuration file:
//
//   sonvale-discoveryd [--config FILE] [--socket PATH] [--group NAME] [--log-stderr]
//
// The file (default /etc/sonvale/discoveryd.conf; a missing file means
// defaults) holds "key = value" lines with the keys "group" and "socket";
// "#" starts a comment. The command line wins over the file.
#include <string>
#include <vector>

#include "platform/Result.h"

namespace sonvale::discoveryd {

// Where systemd listens for the daemon (the plug-in connects here).
inline constexpr const char* kDefaultSocketPath = "/run/sonvale/com.quillmark.sonvale.discoveryd.sock";
inline constexpr const char* kDefaultConfigPath = "/etc/sonvale/discoveryd.conf";
inline constexpr const char* kQueueLabel = "com.quillmark.sonvale.discoveryd";
// Ends the error of a configuration file the daemon refuses. systemd starts
// it again every 2 s while the file stays broken; starts that came faster
// hit its start limit, which fails the socket and refuses a plain restart
// until the limit is reset. These commands bring it back from either state.
inline constexpr const char* kBrokenConfigRecovery =
    "fix the file, then run: systemctl reset-failed sonvale-discoveryd.service sonvale-discoveryd.socket; "
    "systemctl restart sonvale-discoveryd.socket";

struct DaemonConfig {
    std::string socketPath = kDefaultSocketPath;
    std::string group = "audio";
    bool logToStderr = false; // also copy log lines to stderr
};

// Parses `key = value` lines into `config`; the error names the line.
Status applyConfigText(const std::string& text, DaemonConfig& config);

// Arguments without the program name. A file the daemon cannot use fails
// with the recovery words above.
Result<DaemonConfig> loadDaemonConfig(const std::vector<std::string>& args);

} // namespace sonvale::discoveryd
