"""sonvale::net against real links in a network namespace this suite creates.

The namespace holds, in this order (so in this interface-index order):
  docker0  bridge 172.17.0.1/16 with member dm0 (a container bridge: never plain)
  lan1     10.20.0.2/16
  lan0     192.168.50.2/24, and 192.168.50.3/24 under the label lan0:1
  tun3     tun device 10.99.0.1/24 (point-to-point, tunnel name)
  wg7      10.77.0.1/24 (tunnel name only)
  cgnat0   100.64.1.1/10, ll0 169.254.7.7/16 (skipped ranges)
  pub0     198.51.100.7/24 (a public address: a candidate, never pass 3)
Every link but the bridge and the tun is one end of a veth pair (peer: the
name plus "p"): dummy links are not in every kernel. Each test sets its own
default routes; nothing leaves the namespace.
"""
import json
import os
import subprocess
import time

import pytest

PROBE = os.environ.get("SONVALE_NET_PROBE", "")
NS = f"sonvale-net-{os.getpid()}"
ETHERNET, OTHER = 2, 0


def run(*args, check=True):
    proc = subprocess.run(args, capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed: {proc.stderr.strip()}")
    return proc


def ns(*args, check=True):
    return run("ip", "-n", NS, *args, check=check)


def wait_for(what, ready, seconds=10.0):
    """Readiness of kernel state that settles asynchronously (link watch)."""
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            pytest.fail(f"namespace never reached: {what}")
        time.sleep(0.02)


def links_up(*names):
    def ready():
        links = {l["ifname"]: l for l in json.loads(ns("-j", "link", "show").stdout)}
        return all(n in links and "LOWER_UP" in links[n]["flags"]
                   and links[n].get("operstate") in ("UP", "UNKNOWN") for n in names)
    wait_for(f"{names} up", ready)


def default_nexthop_flags():
    routes = json.loads(ns("-j", "-4", "route", "show", "default").stdout)
    hops = {}
    for r in routes:
        for hop in r.get("nexthops", [r]):
            hops[hop.get("dev")] = hop.get("flags", [])
    return hops


def probe():
    proc = run("ip", "netns", "exec", NS, PROBE)
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def namespace():
    assert PROBE, "SONVALE_NET_PROBE is not set"
    created = run("ip", "netns", "add", NS, check=False)
    if created.returncode != 0:
        pytest.fail(f"this test needs root and network namespaces: ip netns add: {created.stderr.strip()}")
    holder = None
    try:
        ns("link", "set", "lo", "up")
        ns("link", "add", "docker0", "type", "bridge", "stp_state", "0", "forward_delay", "0")
        ns("link", "add", "dm0", "type", "veth", "peer", "name", "dm0p")
        ns("link", "set", "dm0", "master", "docker0")
        ns("link", "add", "lan1", "type", "veth", "peer", "name", "lan1p")
        ns("link", "add", "lan0", "type", "veth", "peer", "name", "lan0p")
        ns("tuntap", "add", "dev", "tun3", "mode", "tun")
        for name in ("wg7", "cgnat0", "ll0", "pub0"):
            ns("link", "add", name, "type", "veth", "peer", "name", name + "p")
        for dev, addr in (("docker0", "172.17.0.1/16"), ("lan1", "10.20.0.2/16"),
                          ("lan0", "192.168.50.2/24"), ("tun3", "10.99.0.1/24"),
                          ("wg7", "10.77.0.1/24"), ("cgnat0", "100.64.1.1/10"),
                          ("ll0", "169.254.7.7/16"), ("pub0", "198.51.100.7/24")):
            ns("addr", "add", addr, "dev", dev)
        ns("addr", "add", "192.168.50.3/24", "dev", "lan0", "label", "lan0:1")
        links = ("dm0", "dm0p", "docker0", "lan1", "lan1p", "lan0", "lan0p", "tun3",
                 "wg7", "wg7p", "cgnat0", "cgnat0p", "ll0", "ll0p", "pub0", "pub0p")
        for name in links:
            ns("link", "set", name, "up")
        # A tun device has carrier only while a process holds it.
        holder = subprocess.Popen(["ip", "netns", "exec", NS, PROBE, "--hold-tun", "tun3"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "ready":
            pytest.fail("could not attach to tun3")
        links_up(*links)
        yield
    finally:
        if holder is not None:
            holder.stdin.close()
            try:
                holder.wait(timeout=5)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
        run("ip", "netns", "del", NS, check=False)


@pytest.fixture
def routes(namespace):
    """Starts every test with no default route in any table; returns a route adder."""
    for table in ("main", "100"):
        ns("-4", "route", "flush", "exact", "0.0.0.0/0", "table", table, check=False)
    return lambda *args: ns("-4", "route", "add", "default", *args)


def chosen_and_candidates(state):
    return state["defaultRoute"], [(c["address"], c["interfaceName"], c["isDefaultRoute"])
                                   for c in state["candidates"]]


def test_links_as_read(routes):
    state = probe()
    assert state["routes"] == []
    by_addr = {i["addr"]: i for i in state["interfaces"]}
    expected = {
        # address: (name, prefix, tunnel, kind, bridge members)
        "172.17.0.1": ("docker0", 16, False, OTHER, ["dm0"]),
        "10.20.0.2": ("lan1", 16, False, ETHERNET, []),
        "192.168.50.2": ("lan0", 24, False, ETHERNET, []),
        "192.168.50.3": ("lan0", 24, False, ETHERNET, []),
        "10.99.0.1": ("tun3", 24, True, OTHER, []),
        "10.77.0.1": ("wg7", 24, True, ETHERNET, []),
        "100.64.1.1": ("cgnat0", 10, False, ETHERNET, []),
        "169.254.7.7": ("ll0", 16, False, ETHERNET, []),
        "198.51.100.7": ("pub0", 24, False, ETHERNET, []),
        "127.0.0.1": ("lo", 8, False, OTHER, []),
    }
    assert set(by_addr) == set(expected)
    for addr, (name, prefix, tunnel, kind, members) in expected.items():
        got = by_addr[addr]
        assert (got["name"], got["prefixLen"], got["isTunnel"], got["isVirtual"], got["kind"],
                got["bridgeMembers"], got["upRunning"]) == (name, prefix, tunnel, tunnel, kind, members, True), addr


NO_ROUTE_CANDIDATES = [("10.20.0.2", "lan1", True), ("192.168.50.2", "lan0", False),
                       ("192.168.50.3", "lan0", False), ("198.51.100.7", "pub0", False)]
LAN0_CANDIDATES = [("192.168.50.2", "lan0", True), ("10.20.0.2", "lan1", False),
                   ("192.168.50.3", "lan0", False), ("198.51.100.7", "pub0", False)]
LAN1_CANDIDATES = NO_ROUTE_CANDIDATES


@pytest.mark.parametrize("name, add, want_routes, want_chosen, want_candidates", [
    ("no default route: first plain private address",
     [], [], "10.20.0.2", NO_ROUTE_CANDIDATES),
    ("one default route through lan0",
     [("via", "192.168.50.1", "dev", "lan0", "metric", "100")],
     [("lan0", False)], "192.168.50.2", LAN0_CANDIDATES),
    ("two default routes: the lower metric wins though added last",
     [("via", "192.168.50.1", "dev", "lan0", "metric", "200"),
      ("via", "10.20.0.1", "dev", "lan1", "metric", "50")],
     [("lan1", False), ("lan0", True)], "10.20.0.2", LAN1_CANDIDATES),
    ("two default routes, metrics the other way",
     [("via", "10.20.0.1", "dev", "lan1", "metric", "200"),
      ("via", "192.168.50.1", "dev", "lan0", "metric", "50")],
     [("lan0", False), ("lan1", True)], "192.168.50.2", LAN0_CANDIDATES),
    ("a tunnel's preferred default route is never chosen",
     [("dev", "tun3", "metric", "10"), ("via", "192.168.50.1", "dev", "lan0", "metric", "100")],
     [("tun3", False), ("lan0", True)], "192.168.50.2", LAN0_CANDIDATES),
    ("a tunnel-named link's route is never chosen",
     [("via", "10.77.0.254", "dev", "wg7", "metric", "10")],
     [("wg7", False)], "10.20.0.2", NO_ROUTE_CANDIDATES),
    ("the container bridge holding the only route wins the second pass",
     [("via", "172.17.0.254", "dev", "docker0")],
     [("docker0", False)], "172.17.0.1",
     [("172.17.0.1", "docker0", True)] + [c[:2] + (False,) for c in NO_ROUTE_CANDIDATES]),
    ("a carrier-grade address on the only route falls back to the private pass",
     [("dev", "cgnat0")], [("cgnat0", False)], "10.20.0.2", NO_ROUTE_CANDIDATES),
    ("multipath: one entry per next hop",
     [("nexthop", "via", "192.168.50.1", "dev", "lan0", "nexthop", "via", "10.20.0.1", "dev", "lan1")],
     [("lan0", False), ("lan1", False)], "192.168.50.2", LAN0_CANDIDATES),
])
def test_default_route_choice(routes, name, add, want_routes, want_chosen, want_candidates):
    for args in add:
        routes(*args)
    state = probe()
    assert [(r["interfaceName"], r["interfaceScoped"]) for r in state["routes"]] == want_routes, name
    assert chosen_and_candidates(state) == (want_chosen, want_candidates), name
    assert state["spansSubnets"] is True, name  # every list holds 10.20/16 or 198.51.100/24 beside 192.168.50/24
    on_route = {i["addr"] for i in state["interfaces"] if i["onDefaultRoute"]}
    for dev, _ in want_routes:
        assert {i["addr"] for i in state["interfaces"] if i["name"] == dev} <= on_route, name


def test_policy_table_route_is_not_the_default(routes):
    ns("-4", "route", "add", "default", "via", "192.168.50.1", "dev", "lan0", "table", "100")
    state = probe()
    assert state["routes"] == []
    assert chosen_and_candidates(state) == ("10.20.0.2", NO_ROUTE_CANDIDATES)


def test_an_address_on_the_loopback_link_is_never_offered(routes):
    # A service or anycast address on lo: a private range and a /32, but the
    # link is loopback (IFF_LOOPBACK), so no phone can reach it there.
    ns("addr", "add", "10.98.0.1/32", "dev", "lo")
    try:
        state = probe()
        lo = {i["addr"]: i for i in state["interfaces"]}["10.98.0.1"]
        assert lo["name"] == "lo" and lo["isLoopback"] is True
        assert chosen_and_candidates(state) == ("10.20.0.2", NO_ROUTE_CANDIDATES)
        # Not even through a default route that names the loopback link.
        routes("dev", "lo", "metric", "5")
        routes("via", "192.168.50.1", "dev", "lan0", "metric", "100")
        state = probe()
        assert [r["interfaceName"] for r in state["routes"]] == ["lo", "lan0"]
        assert chosen_and_candidates(state) == ("192.168.50.2", LAN0_CANDIDATES)
    finally:
        ns("addr", "del", "10.98.0.1/32", "dev", "lo", check=False)


@pytest.fixture
def nexthop_objects(routes):
    """Routes that show only their nexthop object's id (compat mode 0)."""
    ns("nexthop", "flush", check=False)
    compat = run("ip", "netns", "exec", NS, "sysctl", "-n", "net.ipv4.nexthop_compat_mode").stdout.strip()
    run("ip", "netns", "exec", NS, "sysctl", "-qw", "net.ipv4.nexthop_compat_mode=0")
    yield routes
    for table in ("main", "100"):
        ns("-4", "route", "flush", "exact", "0.0.0.0/0", "table", table, check=False)
    ns("nexthop", "flush", check=False)
    run("ip", "netns", "exec", NS, "sysctl", "-qw", f"net.ipv4.nexthop_compat_mode={compat}")


@pytest.mark.parametrize("name, objects, add, want_routes, want_chosen, want_candidates", [
    ("one object through lan0",
     [("id", "7", "via", "192.168.50.1", "dev", "lan0")],
     [("nhid", "7", "metric", "100")],
     [("lan0", False)], "192.168.50.2", LAN0_CANDIDATES),
    ("a group of lan0 and lan1",
     [("id", "7", "via", "192.168.50.1", "dev", "lan0"), ("id", "8", "via", "10.20.0.1", "dev", "lan1"),
      ("id", "9", "group", "7/8")],
     [("nhid", "9")],
     [("lan0", False), ("lan1", False)], "192.168.50.2", LAN0_CANDIDATES),
    ("an object's lower metric wins over a plain route",
     [("id", "8", "via", "10.20.0.1", "dev", "lan1")],
     [("via", "192.168.50.1", "dev", "lan0", "metric", "200"), ("nhid", "8", "metric", "50")],
     [("lan1", False), ("lan0", True)], "10.20.0.2", LAN1_CANDIDATES),
    ("a blackhole object leads nowhere",
     [("id", "12", "blackhole")],
     [("nhid", "12", "metric", "10"), ("via", "192.168.50.1", "dev", "lan0", "metric", "100")],
     [("lan0", False)], "192.168.50.2", LAN0_CANDIDATES),
])
def test_default_routes_through_nexthop_objects(nexthop_objects, name, objects, add, want_routes, want_chosen,
                                                want_candidates):
    for args in objects:
        ns("nexthop", "add", *args)
    for args in add:
        nexthop_objects(*args)
    shown = ns("-4", "route", "show", "default").stdout
    assert "nhid" in shown and "dev" not in shown.split("nhid")[1].split("\n")[0], shown
    state = probe()
    assert [(r["interfaceName"], r["interfaceScoped"]) for r in state["routes"]] == want_routes, name
    assert chosen_and_candidates(state) == (want_chosen, want_candidates), name


def test_link_down_next_hop_is_left_out(routes):
    routes("nexthop", "via", "192.168.50.1", "dev", "lan0", "nexthop", "via", "10.20.0.1", "dev", "lan1")
    ns("link", "set", "lan1p", "down")
    try:
        wait_for("lan1's next hop marked linkdown", lambda: "linkdown" in default_nexthop_flags().get("lan1", []))
        state = probe()
        assert [r["interfaceName"] for r in state["routes"]] == ["lan0"]
        assert chosen_and_candidates(state) == ("192.168.50.2", [
            ("192.168.50.2", "lan0", True), ("192.168.50.3", "lan0", False), ("198.51.100.7", "pub0", False)])
        assert not {i["name"]: i for i in state["interfaces"]}["lan1"]["upRunning"]
    finally:
        ns("link", "set", "lan1p", "up")
        links_up("lan1", "lan1p")
