#pragma once
// Interface classification by name and by adapter description. Each name
// test lower-cases the name and checks whether it starts with one of its words.
// Thread: any. Pure functions.
#include <string_view>

namespace sonvale::net {

// VPN and tunnel links: utun, ipsec, ppp, feth, tun, tap, wg, zt, tailscale,
// gif, stf; and the Linux kernel's and VPN clients' own tunnel names.
bool isTunnelInterfaceName(std::string_view name);

// Bridges, virtual-machine links and container networks: bridge, vmnet,
// vboxnet, vnic, docker, veth, virbr, vethernet; and Linux container and
// overlay links (br-<id>, lxcbr, cni, flannel, vxlan, ...).
bool isBridgeOrVmInterfaceName(std::string_view name);

// For systems that describe adapters by text rather than by name.
bool isTunnelAdapterDescription(std::string_view text);
bool isVirtualAdapterDescription(std::string_view text);

} // namespace sonvale::net
