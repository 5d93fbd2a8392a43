/*
 * Weighs the running version against the relay's minimum, then the clock against the cutoff, to
 * pick an update message.
 */
#include "plugin/uirules/UpdateNeed.h"

namespace sonvale::uirules {

UpdateNeed updateNeed(const minversion::Requirement& r, const std::string& running, long long now)
{
    if (r.minVersion.empty())
        return {};
    const auto have = minversion::parse(running);
    const auto want = minversion::parse(r.minVersion);
    if (!have.valid || !want.valid || have >= want)
        return {};
    // A time equal to the cutoff already counts as passed.
    if (r.cutoffUnix > 0 && now < r.cutoffUnix)
        return { UpdateMessage::BeforeCutoff, running, r.cutoffUnix };
    return { UpdateMessage::TooOld, running, 0 };
}

} // namespace sonvale::uirules
