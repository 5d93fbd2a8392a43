#include "plugin/online/OnlineSettings.h"

namespace sonvale::online {

const char* pluginVersion()
{
    return SONVALE_VERSION;
}

} // namespace sonvale::online
