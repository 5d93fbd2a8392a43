#pragma once
// The one per-user folder that holds every file the plug-in keeps for a user
// (preferences, update state, announcement cache, first-use file):
// $XDG_CONFIG_HOME/Sonvale when XDG_CONFIG_HOME is an absolute path, else
// $HOME/.config/Sonvale (the password database's home when HOME is unset).
// Read afresh on every call so tests can point HOME elsewhere. Creates nothing.
// Thread: any.
#include <string>

namespace sonvale::platform {

std::string userFolder();

} // namespace sonvale::platform
