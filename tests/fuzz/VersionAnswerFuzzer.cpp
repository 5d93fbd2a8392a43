// The version endpoint's answer over hostile bytes: every reader of it, and
// the rules it applies, must neither crash nor accept what they refuse.
#include "plugin/online/UpdateRules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    using namespace sonvale::update;
    for (const bool windows : {false, true}) {
        if (const auto info = parse(body, windows); info && (!isValidVersion(info->version) || !isValidAddress(info->url)))
            std::abort();
    }
    if (const auto news = parseNews(body); news && (!isValidNewsId(news->id) || !isValidNewsText(news->text)))
        std::abort();
    (void)parseWinNetworkServiceOff(body);
    (void)parseWinNetworkServiceRemote(body);
    (void)parseWinNetworkServiceSkipFw(body);
    (void)compareVersions(body, "1.0.22");
    (void)noticeVersion(body, "1.0.22", "");
    return 0;
}
