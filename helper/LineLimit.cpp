/*
 * Gates log lines with one token bucket per kind, counting refusals until an allowed line reports
 * them.
 */
#include "helper/LineLimit.h"

namespace sonvale::helper {

LineLimit::LineLimit(std::size_t count) : kinds(count) {}

LineLimit::Verdict LineLimit::allow(std::size_t kind, std::uint64_t nowNs)
{
    std::lock_guard lock(mutex);
    // An unknown kind is refused and not counted.
    if (kind >= kinds.size())
        return {};
    auto& k = kinds[kind];
    if (!k.bucket.allow(nowNs)) {
        ++k.held;
        return {};
    }
    Verdict verdict{true, k.held};
    k.held = 0;
    return verdict;
}

} // namespace sonvale::helper
