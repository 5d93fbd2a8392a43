#pragma once
// Saves the proxy environment variables and the system proxy reader for one
// test and puts them back afterwards, whatever the test did.
#include "platform/SystemProxyStore.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nettest {

class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        for (std::size_t i = 0; i < saved.size(); ++i) {
            if (saved[i])
                ::setenv(kNames[i], saved[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
        sonvale::platform::setSystemProxyReaderForTest(nullptr);
    }
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    void systemStore(std::optional<sonvale::platform::SystemProxyValues> values)
    {
        sonvale::platform::setSystemProxyReaderForTest([values] { return values; });
    }

private:
    static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::optional<std::string>> saved;
};

} // namespace nettest
