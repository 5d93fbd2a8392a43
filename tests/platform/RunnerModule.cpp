// A module with a command runner of its own, which the runner's tests load
// by a relative name, as a host may load the plug-in.
#include "platform/CommandRunner.h"

extern "C" const char* sonvaleRunnerModuleKeeper()
{
    return sonvale::command::keeperPath().c_str();
}

extern "C" bool sonvaleRunnerModuleRunsTrue()
{
    return sonvale::command::succeeded(sonvale::command::run("/bin/true", {}));
}
