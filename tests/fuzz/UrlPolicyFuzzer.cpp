// Addresses from outside (announcement and update links) before the URL
// opener: whatever the check lets through starts with an allowed scheme and
// host, has no user info or port, and holds no character a shell or the
// opener's option parser could take for something else.
#include "platform/UrlOpener.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const sonvale::platform::UrlPolicy policy { { "https" }, { "sonvale.net", "snvl.link" }, 2048 };
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string& url : { std::string(text), "https://sonvale.net/" + std::string(text) }) {
        if (!sonvale::platform::isAllowedUrl(url, policy))
            continue;
        if (url.size() > 2048 || url.find_first_of(" \t\r\n\"'`;$()|<>\\{}[]!*@,^") != std::string::npos)
            __builtin_trap();
        for (unsigned char c : url)
            if (c < 0x21 || c > 0x7e)
                __builtin_trap();
        std::string lower;
        for (char c : url)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const auto rest = lower.substr(lower.rfind("https://", 0) == 0 ? 8 : 0);
        const auto host = rest.substr(0, rest.find_first_of("/?#"));
        if (lower.rfind("https://", 0) != 0 || (host != "sonvale.net" && host != "snvl.link"))
            __builtin_trap(); // an allowed scheme and exactly an allowed host: no port, no user info
    }
    return 0;
}
