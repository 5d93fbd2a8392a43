#pragma once
// The system-wide manual proxy settings that the HTTPS proxy lookup reads.
//
// Linux has no system proxy store (each desktop keeps its own, and a plug-in
// host may run under none), so the default reader answers "none" and the
// proxy environment variables decide. Tests install a reader of their own.
// Thread: any; the installed reader is called without our lock held.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonvale::platform {

// One reading of the store. A member is absent when the store has no value of
// that type under its key.
struct SystemProxyValues {
    std::optional<std::int32_t> httpsEnable;              // non-zero: HTTPS proxy on
    std::optional<std::string> httpsProxy;                // host text
    std::optional<std::int32_t> httpsPort;
    std::optional<std::vector<std::string>> exceptions;   // hosts and patterns that go direct
    std::optional<std::int32_t> excludeSimpleHostnames;   // non-zero: dotless hosts go direct
};

using SystemProxyReader = std::function<std::optional<SystemProxyValues>()>;

// The current settings, or nothing when the system keeps none.
std::optional<SystemProxyValues> readSystemProxy();

// Replaces the reader (an empty function restores the default).
void setSystemProxyReaderForTest(SystemProxyReader reader);

} // namespace sonvale::platform
