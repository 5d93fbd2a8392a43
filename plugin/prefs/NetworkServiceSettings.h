#pragma once
// The companion service's preference keys in the shared settings file:
// "network.service" (a switch text; "off" turns the service path off) and
// "network.service_remote" (a remote-mode text). Opened afresh per call
// under the settings file's one process-wide lock; the module's test file
// (netsvcflag::setTestSettingsFile) replaces the shared file when set.
// Thread: any.
#include <string>

namespace sonvale::netsvcflag {

// The key's text; empty when absent.
std::string settingsValue();
std::string remoteSettingsValue();
// Sets "network.service" to "off" and saves; the result of the save.
bool writeSettingsOff();

} // namespace sonvale::netsvcflag
