#include "core/net/InterfaceNames.h"

#include <algorithm>
#include <span>
#include <string>

namespace sonvale::net {
namespace {

// Linux additions, tunnels: the kernel's default names of GRE, SIT, IPIP6,
// VTI and XFRM links (user-named ones are point-to-point), Cisco AnyConnect,
// GlobalProtect and NordVPN.
constexpr std::string_view kTunnelNames[] = {
    "utun", "ipsec", "ppp", "feth", "tun", "tap", "wg", "zt", "tailscale", "gif", "stf",
    "gre", "sit", "ip6tnl", "ip6gre", "ip_vti", "ip6_vti", "vti", "xfrm", "erspan",
    "cscotun", "gpd", "nordlynx",
};

// Linux additions, bridges and virtual machines: Docker user networks (br-<id>),
// LXC, LXD, Incus, Podman, nerdctl and Multipass bridges, Kubernetes network
// plugins (CNI, Flannel, Calico, Cilium, Weave, kube-router's links), VXLAN and
// Geneve overlays, libvirt's VM taps (vnet). None of these is the address a
// phone on the LAN can dial.
constexpr std::string_view kBridgeOrVmNames[] = {
    "bridge", "vmnet", "vboxnet", "vnic", "docker", "veth", "virbr", "vethernet",
    "br-", "lxcbr", "lxdbr", "incusbr", "podman", "nerdctl", "mpqemubr",
    "cni", "flannel", "cali", "cilium", "weave", "kube-", "vxlan", "genev", "vnet",
};

constexpr std::string_view kTunnelDescriptions[] = {
    "tailscale", "zerotier", "wireguard", "wintun", "tap-windows", "openvpn", "teredo",
    "isatap", "6to4", "vpn", "anyconnect", "globalprotect", "pangp", "nordlynx", "hamachi",
    "fortinet", "forticlient", "juniper", "sophos", "check point", "softether", "virtual miniport",
};

constexpr std::string_view kVirtualDescriptions[] = {
    "hyper-v", "vmware", "virtualbox", "npcap loopback", "parallels", "docker", "qemu",
    "bluestacks", "loopback adapter", "km-test loopback",
};

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

bool startsWithAny(std::string_view name, std::span<const std::string_view> words)
{
    const auto lowered = lower(name);
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return std::string_view(lowered).starts_with(word); });
}

bool containsAny(std::string_view text, std::span<const std::string_view> words)
{
    const auto lowered = lower(text);
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

} // namespace

bool isTunnelInterfaceName(std::string_view name) { return startsWithAny(name, kTunnelNames); }

bool isBridgeOrVmInterfaceName(std::string_view name) { return startsWithAny(name, kBridgeOrVmNames); }

bool isTunnelAdapterDescription(std::string_view text) { return containsAny(text, kTunnelDescriptions); }

bool isVirtualAdapterDescription(std::string_view text)
{
    return containsAny(text, kTunnelDescriptions) || containsAny(text, kVirtualDescriptions);
}

} // namespace sonvale::net
