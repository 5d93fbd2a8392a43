/*
 * Resolves this machine's own ".local" name, looks for the stream's own DNS-SD instance, probes
 * the system bus socket and words the results for logs and reports. Both address paths end in
 * classifyMdnsAddrs, which turns address texts into counts per kind. The self-check runs from
 * runOnThisMac to recordSelfCheck, which keeps the last result that ran. The instance lookup runs
 * from a Backend's browse through its resolves to outcome, and outcomeName gives the log word. One
 * mutex guards the last self-check and its sink, another the replacement backend.
 */
#include "plugin/checkconn/MdnsCheck.h"

#include "plugin/checkconn/CheckThreads.h"
#include "platform/DnsSd.h"
#include "platform/DnsSdQuery.h"
#include "platform/Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sonvale::statusfile {

// Counts the addresses by kind; loopback, unspecified and unusable texts are dropped, and a
// duplicate counts again. ran is set even for an empty list, so "asked, nothing found" stays
// distinct from "not run".
MdnsAddrs classifyMdnsAddrs(const std::vector<std::string>& addresses)
{
    MdnsAddrs a;
    a.ran = true;
    for (std::string t : addresses) {
        const auto b = t.find_first_not_of(" \t\r\n");
        t = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
        // Cuts an interface zone, so "fe80::1%eth0" becomes "fe80::1". Without a '%' find gives
        // npos and the text stays whole.
        t = t.substr(0, t.find('%'));
        if (t.empty())
            continue;
        if (t.find(':') != std::string::npos) {
            for (auto& c : t)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            if (t == "::" || t == "::1")
                continue;
            const auto head = t.substr(0, t.find(':'));
            unsigned long v = 0;
            // At most four hex digits get through, so stoul below can neither throw nor overflow.
            bool hex = !head.empty() && head.size() <= 4 && head.find_first_not_of("0123456789abcdef") == std::string::npos;
            if (hex)
                v = std::stoul(head, nullptr, 16);
            // Link-local is fe80::/10, so the mask keeps the top ten bits: 0xfebf & 0xffc0 is
            // 0xfe80 and matches, 0xfec0 stays 0xfec0 and does not.
            if (hex && (v & 0xffc0) == 0xfe80)
                ++a.ipv6LinkLocal;
            else
                ++a.ipv6Global;
            continue;
        }
        std::vector<std::string> parts;
        std::size_t pos = 0;
        while (true) {
            const auto dot = t.find('.', pos);
            // On the last part dot is npos; the count is then larger than what remains and substr
            // stops at the end of the text.
            parts.push_back(t.substr(pos, dot - pos));
            if (dot == std::string::npos)
                break;
            pos = dot + 1;
        }
        if (parts.size() != 4)
            continue;
        if (parts[0] == "0" || parts[0] == "127")
            continue;
        if (parts[0] == "169" && parts[1] == "254")
            ++a.ipv4LinkLocal;
        else
            ++a.ipv4;
    }
    return a;
}

std::string mdnsAddrsLogLine(const MdnsAddrs& a)
{
    if (!a.ran)
        return "mdns self-check: not run";
    std::string s = "mdns self-check: ipv4=" + std::to_string(a.ipv4) + " ipv4_link_local=" + std::to_string(a.ipv4LinkLocal)
                    + " ipv6_global=" + std::to_string(a.ipv6Global) + " ipv6_link_local=" + std::to_string(a.ipv6LinkLocal);
    // The flag needs at least one address of another kind. A check that found nothing at all shows
    // four zeros without it.
    if (a.ipv4 == 0 && a.ipv4 + a.ipv4LinkLocal + a.ipv6Global + a.ipv6LinkLocal > 0)
        s += " no_ipv4=1";
    return s;
}

} // namespace sonvale::statusfile

namespace sonvale::mdnsselfcheck {
namespace {

std::mutex gLastLock;
statusfile::MdnsAddrs gLast;     // guarded by gLastLock
NoIpv4Sink gSink;                // guarded by gLastLock
// Atomic rather than guarded, because recordSelfCheck tests and sets it after releasing gLastLock.
std::atomic<bool> gEventSent{false};

// False for a check that did not run and for one that found no address, so a true result means the
// name does resolve, just not to a routable IPv4 address.
bool onlyNoIpv4(const statusfile::MdnsAddrs& a)
{
    return a.ran && a.ipv4 == 0 && a.ipv4LinkLocal + a.ipv6Global + a.ipv6LinkLocal > 0;
}

} // namespace

// Strips trailing dots and spaces, then adds the ending where it is not there yet. It cuts no
// other domain: ownLocalHost does that before calling.
std::string localHostFor(std::string host)
{
    while (!host.empty() && (host.back() == '.' || host.back() == ' '))
        host.pop_back();
    if (host.empty())
        return host;
    // The size test comes first because size() - 6 would wrap around for a shorter name.
    if (host.size() >= 6 && host.compare(host.size() - 6, 6, ".local") == 0)
        return host;
    return host + ".local";
}

std::string ownLocalHost()
{
    if (auto fromAvahi = dnssd::localHostName(); !fromAvahi.empty())
        return localHostFor(fromAvahi);
    // The zeroed buffer and the size less one keep the last byte zero, so the name is terminated
    // even if gethostname truncates it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string host = name;
    const auto dot = host.find('.');
    // Cuts at the first dot unless the rest is exactly ".local": "studio.lan.example" becomes
    // "studio", while "studio.local" passes unchanged.
    if (dot != std::string::npos && host.substr(dot) != ".local")
        host = host.substr(0, dot);
    return localHostFor(host);
}

std::vector<std::string> resolveWithDnsSd(const std::string& host, int timeoutMs)
{
    return dnssd::addresses(host, timeoutMs, &checkconn::threads::cancelled());
}

statusfile::MdnsAddrs runOnThisMac(int timeoutMs)
{
    const auto name = ownLocalHost();
    if (name.empty())
        return {};
    return statusfile::classifyMdnsAddrs(resolveWithDnsSd(name, timeoutMs));
}

// The return value comes from the stored result, not from the argument: after a check that did not
// run, the verdict of the earlier one still stands.
bool recordSelfCheck(const statusfile::MdnsAddrs& a)
{
    log::write(log::Level::error, log::Dest::systemLog, "[Sonvale] " + statusfile::mdnsAddrsLogLine(a));
    NoIpv4Sink sink;
    statusfile::MdnsAddrs last;
    {
        std::lock_guard<std::mutex> g(gLastLock);
        if (a.ran)
            gLast = a;
        last = gLast;
        // The sink is copied here and called after the lock is released, so it may itself call
        // lastSelfCheck or setNoIpv4Sink without deadlock.
        sink = gSink;
    }
    // exchange returns the old value, so when several threads get here at once only one of them
    // finds false and goes on.
    if (onlyNoIpv4(a) && !gEventSent.exchange(true) && sink)
        sink(a.ipv4LinkLocal, a.ipv6Global, a.ipv6LinkLocal);
    return onlyNoIpv4(last);
}

statusfile::MdnsAddrs lastSelfCheck()
{
    std::lock_guard<std::mutex> g(gLastLock);
    return gLast;
}

// A recordSelfCheck that has already copied the old sink can still call it after this returns, so
// whatever the old sink refers to must outlive that call.
void setNoIpv4Sink(NoIpv4Sink sink)
{
    std::lock_guard<std::mutex> g(gLastLock);
    gSink = std::move(sink);
}

bool systemBusReachableAt(const std::string& address)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Stays in force when the address is empty or names no usable unix transport.
    std::string path = "/run/dbus/system_bus_socket";
    bool abstract = false;
    // The first unix transport of the address list.
    for (std::size_t pos = 0; !address.empty() && pos <= address.size();) {
        auto end = address.find(';', pos);
        if (end == std::string::npos)
            end = address.size();
        const auto entry = address.substr(pos, end - pos);
        pos = end + 1;
        if (entry.rfind("unix:", 0) != 0)
            continue;
        for (const char* key : {"path=", "abstract="}) {
            const auto at = entry.find(key);
            if (at == std::string::npos)
                continue;
            auto value = entry.substr(at + std::strlen(key));
            // Drops further keys of the entry: "unix:path=/x,guid=1" gives "/x".
            value = value.substr(0, value.find(','));
            path = value;
            abstract = key[0] == 'a';
        }
        break;
    }
    // A path must leave room for a final zero byte; an abstract name needs one more byte for its
    // leading zero.
    if (path.empty() || path.size() + (abstract ? 1 : 0) >= sizeof sa.sun_path)
        return false;
    std::memcpy(sa.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // An abstract name is delimited by this length, not by a terminator, so the leading zero
    // counts: the name "x" takes two bytes after the offset.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    // On a non-blocking unix socket EAGAIN means the listener's queue is full, so something does
    // listen there and the bus counts as reachable. errno is read before close can change it.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0 || errno == EAGAIN
                    || errno == EINPROGRESS;
    ::close(fd);
    return ok;
}

bool systemBusReachable()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return systemBusReachableAt(address ? address : "");
}

} // namespace sonvale::mdnsselfcheck

namespace sonvale::mdnslookup {
namespace {

std::mutex gBackendLock;
Backend gBackend; // guarded

// Makes host names comparable: "Studio.local." and "studio.local" give the same key.
std::string hostKey(std::string host)
{
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    for (auto& c : host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return host;
}

// Two session ids settle the matter alone, whatever the port; that is how lookup can find the
// stream's own instance on a wrong port. Otherwise host name and port must both agree, and an
// empty expected name matches nothing.
bool isOwnInstance(const Resolved& res, const Expect& expect)
{
    if (!expect.sessionId.empty() && !res.sessionId.empty())
        return expect.sessionId == res.sessionId;
    return !expect.hostName.empty() && res.port == expect.port && hostKey(res.hostTarget) == hostKey(expect.hostName);
}

} // namespace

Result lookup(const Backend& backend, const Expect& expect, int browseMs, int resolveMs)
{
    Result r;
    if (!backend.browse || !backend.resolve || expect.port == 0)
        return r;
    std::vector<Instance> list;
    if (!backend.browse(list, browseMs))
        return r;
    // Set only once browsing succeeded, so a failed browse reads as not run and an empty list as
    // not listed.
    r.ran = true;
    // A time budget, not a count: with resolveMs 500 all resolves together get 6000 ms, and more
    // than twelve quick ones may fit in it.
    const auto budget = std::chrono::milliseconds(std::max(resolveMs, 0)) * static_cast<int>(kMaxResolves);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    Resolved found;
    for (const auto& instance : list) {
        if (checkconn::threads::cancelled().load())
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        const auto res = backend.resolve(instance, static_cast<int>(std::min<std::int64_t>(resolveMs, left)));
        if (!res.ok || !isOwnInstance(res, expect))
            continue;
        found = res;
        r.found = true;
        // An own instance on another port is kept, but the search goes on, since a later one may
        // have the expected port.
        if (res.port == expect.port)
            break;
    }
    if (r.found) {
        r.portMatches = found.port == expect.port;
        // This query has a resolveMs of its own, outside the budget. Without it the counts stay
        // zero and outcome gives NoAddress.
        if (backend.addresses && !found.hostTarget.empty())
            r.addrs = statusfile::classifyMdnsAddrs(backend.addresses(found.hostTarget, resolveMs));
    }
    return r;
}

Backend avahiBackend()
{
    Backend b;
    b.browse = [](std::vector<Instance>& out, int timeoutMs) {
        const auto res = dnssd::browse("_sonvale._tcp", "local", timeoutMs, &checkconn::threads::cancelled());
        if (res.error != dnssd::kNoError)
            return false;
        for (const auto& i : res.instances)
            out.push_back({i.name, i.type, i.domain, i.interfaceIndex, i.protocol});
        return true;
    };
    b.resolve = [](const Instance& i, int timeoutMs) {
        Resolved r;
        const auto res = dnssd::resolve({i.name, i.type, i.domain, i.interfaceIndex, i.protocol}, timeoutMs,
                                        &checkconn::threads::cancelled());
        if (res.error != dnssd::kNoError || res.hostTarget.empty())
            return r;
        r.ok = true;
        r.hostTarget = res.hostTarget;
        r.port = res.port;
        for (const auto& [k, v] : res.txt)
            if (k == "sessionId" && !v.empty())
                r.sessionId = v;
        return r;
    };
    b.addresses = [](const std::string& host, int timeoutMs) {
        return dnssd::addresses(host, timeoutMs, &checkconn::threads::cancelled());
    };
    return b;
}

Backend platformBackend()
{
    std::lock_guard<std::mutex> g(gBackendLock);
    // One set function is enough to use the replacement as a whole; its empty ones are not filled
    // from avahi.
    if (gBackend.browse || gBackend.resolve || gBackend.addresses)
        return gBackend;
    return avahiBackend();
}

void setBackendForTest(Backend backend)
{
    std::lock_guard<std::mutex> g(gBackendLock);
    gBackend = std::move(backend);
}

// The first failed stage wins: a wrong port is reported whatever the addresses are. One routable
// address of either family is enough for Ok, even beside link-local ones.
checkconn::SelfLookup outcome(const Result& r)
{
    using enum checkconn::SelfLookup;
    if (!r.ran)
        return NotRun;
    if (!r.found)
        return NotListed;
    if (!r.portMatches)
        return WrongPort;
    if (r.addrs.ipv4 > 0 || r.addrs.ipv6Global > 0)
        return Ok;
    if (r.addrs.ipv4LinkLocal > 0 || r.addrs.ipv6LinkLocal > 0)
        return LinkLocalOnly;
    return NoAddress;
}

const char* outcomeName(checkconn::SelfLookup outcome)
{
    using enum checkconn::SelfLookup;
    switch (outcome) {
    case Ok: return "ok";
    case NotListed: return "not_listed";
    case WrongPort: return "wrong_port";
    case NoAddress: return "no_address";
    case LinkLocalOnly: return "link_local_only";
    default: return "not_run";
    }
}

} // namespace sonvale::mdnslookup

namespace sonvale::discovery {

// Only ok looks at viaHelper, and starting and ok leave out the code. The switch has no default,
// so a state without a case here would read as ok.
std::string diagnosticsLine(State state, int code, bool viaHelper)
{
    const auto c = std::to_string(code);
    switch (state) {
    case State::unavailable: return "Wi-Fi discovery: unavailable (" + c + ")";
    case State::localNetworkDenied: return "Wi-Fi discovery: Local Network denied (" + c + ")";
    case State::blockedByHost: return "Wi-Fi discovery: blocked by host (" + c + ")";
    case State::starting: return "Wi-Fi discovery: starting";
    case State::daemonNotRunning: return "Wi-Fi discovery: off, avahi-daemon not running (" + c + ")";
    case State::busUnreachable: return "Wi-Fi discovery: off, avahi-daemon out of reach: no system bus (" + c + ")";
    case State::ok: break;
    }
    return viaHelper ? "Wi-Fi discovery: ok (Sonvale helper)" : "Wi-Fi discovery: ok";
}

} // namespace sonvale::discovery
