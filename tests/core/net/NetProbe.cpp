// Prints what sonvale::net reads from the machine it runs on, as one JSON
// object, for the namespace test to compare with what it built.
//   net_probe              enumerate and choose once
//   net_probe --hold-tun N attach to the persistent tun device N (so it has
//                          carrier) and keep it until standard input closes
#include "core/net/LanInterfaces.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int holdTun(const std::string& name)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("net_probe: /dev/net/tun");
        return 2;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        std::perror("net_probe: TUNSETIFF");
        return 2;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--hold-tun")
        return holdTun(argv[2]);

    using namespace sonvale::net;
    nlohmann::json out;
    out["routes"] = nlohmann::json::array();
    for (const auto& r : enumerateDefaultRoutes())
        out["routes"].push_back({{"interfaceName", r.interfaceName}, {"interfaceScoped", r.interfaceScoped}});
    out["interfaces"] = nlohmann::json::array();
    for (const auto& e : enumerateInterfacesWithRoutes()) {
        if (e.addr.isV6)
            continue;
        out["interfaces"].push_back({{"name", e.name},
                                     {"addr", toString(e.addr)},
                                     {"prefixLen", e.prefixLen},
                                     {"upRunning", e.upRunning},
                                     {"isTunnel", e.isTunnel},
                                     {"isVirtual", e.isVirtual},
                                     {"isLoopback", e.isLoopback},
                                     {"onDefaultRoute", e.onDefaultRoute},
                                     {"bridgeMembers", e.bridgeMembers},
                                     {"kind", e.kind}});
    }
    out["defaultRoute"] = defaultRouteIPv4();
    out["candidates"] = nlohmann::json::array();
    const auto candidates = lanCandidatesIPv4();
    for (const auto& c : candidates)
        out["candidates"].push_back({{"address", c.address},
                                     {"interfaceName", c.interfaceName},
                                     {"prefixLen", c.prefixLen},
                                     {"kind", c.kind},
                                     {"isDefaultRoute", c.isDefaultRoute}});
    out["spansSubnets"] = lanCandidatesSpanSubnets(candidates);
    std::cout << out.dump() << std::endl;
    return 0;
}
