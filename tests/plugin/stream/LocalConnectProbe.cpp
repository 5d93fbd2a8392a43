// Prints what sonvale::localconnect makes of the machine it runs on, as one
// JSON object, for the namespace test. The link uses port 51234.
#include "plugin/stream/LocalConnect.h"

#include <nlohmann/json.hpp>

#include <iostream>

int main()
{
    using namespace sonvale::localconnect;
    nlohmann::json out;
    out["lanAddresses"] = nlohmann::json::array();
    const auto all = lanAddresses();
    for (const auto& a : all)
        out["lanAddresses"].push_back({a.address, a.interfaceName, a.label, a.prefixLen});
    out["alternates"] = alternateAddresses();
    out["wifiAddress"] = wifiAddress();
    out["spansNetworks"] = spansNetworks(all);
    out["link"] = buildConnectUrl(wifiAddress(), 51234, alternateAddresses());
    std::cout << out.dump() << std::endl;
    return 0;
}
