/*
 * Keeps one process-wide reader function behind a mutex and calls it on request.
 */
#include "platform/SystemProxyStore.h"

#include <memory>
#include <mutex>

namespace sonvale::platform {

namespace {

std::mutex gReaderMutex;
std::shared_ptr<const SystemProxyReader> gReader; // guarded by gReaderMutex; null: no store

} // namespace

std::optional<SystemProxyValues> readSystemProxy()
{
    // This copy keeps the reader alive during the call below, even if another thread replaces it,
    // and lets the reader run unlocked.
    std::shared_ptr<const SystemProxyReader> reader;
    {
        std::lock_guard lock(gReaderMutex);
        reader = gReader;
    }
    if (!reader || !*reader)
        return std::nullopt;
    return (*reader)();
}

void setSystemProxyReaderForTest(SystemProxyReader reader)
{
    auto next = reader ? std::make_shared<const SystemProxyReader>(std::move(reader)) : nullptr;
    std::lock_guard lock(gReaderMutex);
    gReader = std::move(next);
}

} // namespace sonvale::platform
