#include "plugin/checkconn/CheckRecords.h"

namespace sonvale::checkconn {

Os currentOs()
{
#if defined(__APPLE__)
    return kMacOs;
#elif defined(_WIN32)
    return kWindows;
#else
    return kOtherOs;
#endif
}

} // namespace sonvale::checkconn
