/*
 * Picks the platform at compile time; neither macOS nor Windows means Other.
 */
#include "plugin/checkconn/CheckRecords.h"

namespace sonvale::checkconn {

Os currentOs()
{
#if defined(__APPLE__)
    return Os::MacOs;
#elif defined(_WIN32)
    return Os::Windows;
#else
    return Os::Other;
#endif
}

} // namespace sonvale::checkconn
