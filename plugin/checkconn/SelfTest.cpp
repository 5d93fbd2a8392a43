/*
 * Dials the LAN server's own WebSocket from the same computer, collects the firewall and interface
 * facts around those dials, and turns the whole into plain text. runAllChecks fills one
 * DiagnosticResult in a fixed order: loopback dial, listener lookup, dial of the LAN address,
 * firewall verdicts, interfaces. formatResults then works from that struct alone and reads nothing
 * from the system. Dials go through testWebSocketConnection, whose callbacks judge replies with
 * readProbeAnswer and hand the outcome to the waiting thread through a shared Settle. The flag
 * behind threads::cancelled() is polled by the dial loops and passed to the firewall query, and a
 * dial cut short by it counts as failed.
 */
#include "plugin/checkconn/SelfTest.h"

#include "core/websocket/WebSocket.h"
#include "plugin/checkconn/CheckThreads.h"
#include "platform/Firewall.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <ifaddrs.h>
#include <memory>
#include <sstream>
#include <net/if.h>
#include <netinet/in.h>

namespace sonvale::checkconn::selftest {

// Sorts one text message into decisive or not. With "abc" expected, a probe_ok carrying "abc"
// gives expectedSession, a probe_ok carrying "xyz" gives refused, and a message of some other type
// gives silent, which keeps the caller waiting.
ProbeAnswer readProbeAnswer(const std::string& text, const std::string& expectedSessionId)
{
    // The false turns parse exceptions off: malformed text comes back as a discarded value and
    // reads as silent, so nothing is thrown inside the message handler.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return ProbeAnswer::silent;
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string())
        return ProbeAnswer::silent;
    if (*type == "probe_ok") {
        const auto id = j.find("sessionId");
        // A missing or non-string id is read as an empty string, so it is refused whenever a
        // session id is expected.
        const std::string got = id != j.end() && id->is_string() ? id->get<std::string>() : std::string();
        return got == expectedSessionId ? ProbeAnswer::expectedSession : ProbeAnswer::refused;
    }
    // An error reply ends the dial at once as failed, while unrelated message types leave it open
    // until the real answer or the deadline.
    return *type == "error" ? ProbeAnswer::refused : ProbeAnswer::silent;
}

namespace {

// Carries one dial's outcome from the socket's callbacks to the waiting thread. A promise accepts
// a single value and throws on a second, yet several callbacks can fire for one dial, such as an
// error followed by a close; the flag lets the first one win.
struct Settle {
    std::promise<bool> promise;
    std::atomic<bool> settled{false};
    void operator()(bool ok)
    {
        // exchange returns the old value, so exactly one caller sees false and sets the promise. A
        // close that follows a successful answer therefore can't turn the result into a failure.
        if (!settled.exchange(true))
            promise.set_value(ok);
    }
};

} // namespace

// The callbacks settle a promise while the calling thread polls its future. With an empty
// expectedSessionId a completed open is proof enough; otherwise only a probe_ok for that session
// gives true.
bool testWebSocketConnection(const std::string& url, int timeoutMs, const std::string& expectedSessionId)
{
    try {
        rtc::WebSocket::Configuration config;
        // Only the socket's own timeout is raised to at least 1 ms. The wait below uses timeoutMs
        // as given, so zero or a negative value makes a single pass that doesn't block.
        config.connectionTimeout = std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1);
        config.pingInterval = std::chrono::milliseconds(0);
        config.maxMessageSize = 65536;
        auto socket = std::make_shared<rtc::WebSocket>(config);
        // Held by shared_ptr because each callback keeps a copy: a late callback still finds a
        // live promise after this function has returned.
        auto settle = std::make_shared<Settle>();
        auto result = settle->promise.get_future();
        const bool expectAnswer = !expectedSessionId.empty();
        // The open handler is stored in the socket, so a strong pointer captured there would make
        // the socket keep itself alive.
        std::weak_ptr<rtc::WebSocket> weak = socket;
        socket->onOpen([settle, weak, expectAnswer] {
            if (!expectAnswer) {
                (*settle)(true);
                return;
            }
            try {
                // If the socket is already gone, nothing is sent and nothing settled. A send that
                // throws settles the dial as failed, without waiting for the deadline.
                if (auto s = weak.lock())
                    s->send(std::string(R"({"type":"probe"})"));
            } catch (...) {
                (*settle)(false);
            }
        });
        // Binary messages are ignored, as the probe's answer is text. The expected id is captured
        // by value, since the handler must not depend on the caller's string.
        socket->onMessage([](rtc::binary) {},
                          [settle, expectAnswer, expectedSessionId](std::string text) {
                              if (!expectAnswer)
                                  return;
                              const ProbeAnswer answer = readProbeAnswer(text, expectedSessionId);
                              if (answer != ProbeAnswer::silent)
                                  (*settle)(answer == ProbeAnswer::expectedSession);
                          });
        // Errors and closes settle as failed, so a refused connection returns at once and doesn't
        // use up the whole timeout.
        socket->onError([settle](std::string) { (*settle)(false); });
        socket->onClosed([settle] { (*settle)(false); });
        // Opened only after every handler is in place; an event arriving earlier would otherwise
        // be missed.
        socket->open(url);
        bool ok = false;
        // Waited for in short slices, so a raised cancel flag ends the test at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!threads::cancelled().load()) {
            // The last slice is cut to the deadline: a 50 ms limit is waited for in steps ending
            // near 20, 40 and 50 ms.
            const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            if (result.wait_until(slice) == std::future_status::ready) {
                ok = result.get();
                break;
            }
            // Tested after the wait, so an answer that arrives during the final slice still
            // counts.
            if (slice >= deadline)
                break;
        }
        // Handlers are detached before closing, so the close below doesn't report back into them.
        socket->resetCallbacks();
        // Has its own catch because the outcome is already in ok; a close that throws would
        // otherwise reach the outer catch and turn a success into false.
        try {
            socket->close();
        } catch (...) {
        }
        return ok;
    } catch (...) {
        return false;
    }
}

// Keeps the result aligned with the input: out[i] belongs to addresses[i]. With six addresses the
// first four are dialled, and entries 4 and 5 are false. A cancel raised while dials are being
// started leaves the rest undialled in the same way.
std::vector<bool> dialEach(const std::vector<std::string>& addresses, std::uint16_t port,
                           const std::string& expectedSessionId, int timeoutMs)
{
    std::vector<std::future<bool>> dials;
    for (std::size_t i = 0; i < addresses.size() && i < kMaxDials && !threads::cancelled().load(); ++i) {
        const auto url = "ws://" + addresses[i] + ":" + std::to_string(port) + "/ws";
        // The async policy forces a thread per dial. The default policy may defer the work until
        // get(), which would run the dials one after another and add up their timeouts.
        dials.push_back(std::async(std::launch::async, [url, timeoutMs, expectedSessionId] {
            return testWebSocketConnection(url, timeoutMs, expectedSessionId);
        }));
    }
    std::vector<bool> out;
    // Collected in starting order, which keeps the indexes matched; the dials run side by side, so
    // the total wait is that of the slowest.
    for (auto& d : dials)
        out.push_back(d.get());
    out.resize(addresses.size(), false);
    return out;
}

// An interface with two IPv4 addresses gives two entries. If the system call fails the list is
// empty, and formatResults then leaves out its network section.
std::vector<std::string> getNetworkInterfaces()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (auto* a = list; a; a = a->ifa_next) {
        // An interface can be listed without an address, so the null test has to come before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            out.push_back(std::string(a->ifa_name ? a->ifa_name : "") + ": " + text);
    }
    ::freeifaddrs(list);
    return out;
}

// Compares addresses in binary form, both in network byte order, so no conversion is needed. The
// first matching interface wins.
std::string interfaceOf(const std::string& ipv4)
{
    in_addr want{};
    // inet_pton returns 1 only for a valid dotted IPv4 address; a host name or an IPv6 address
    // gives an empty name.
    if (ipv4.empty() || ::inet_pton(AF_INET, ipv4.c_str(), &want) != 1)
        return {};
    std::string name;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return name;
    for (auto* a = list; a && name.empty(); a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name && !(a->ifa_flags & IFF_LOOPBACK)
            && reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == want.s_addr)
            name = a->ifa_name;
    ::freeifaddrs(list);
    return name;
}

// Reads the kernel's table row by row. For port 8080, a row whose local field is "00000000:1F90"
// and whose state is "0A" matches, since hex 1F90 is 8080. The address part isn't compared, so a
// listener bound to any local address counts.
Listening listensIn(std::string_view table, std::uint16_t port)
{
    std::istringstream lines{std::string(table)};
    std::string line;
    // The column heading is what identifies a table. Without it the answer is notRead, so that an
    // empty or foreign text isn't taken as proof that nothing listens.
    if (!std::getline(lines, line) || line.find("local_address") == std::string::npos)
        return Listening::notRead;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state))
            continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") // 0A: TCP_LISTEN
            continue;
        const auto hex = local.substr(colon + 1);
        // One to four hex digits are required before the conversion, so stoul can't throw and the
        // value is at most FFFF, 65535.
        if (hex.empty() || hex.size() > 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        if (std::stoul(hex, nullptr, 16) == port)
            return Listening::yes;
    }
    return Listening::no;
}

// A yes from either table is final. A no needs at least one table that could be read; if neither
// could, the answer is notRead.
Listening portListening(std::uint16_t port)
{
    // The LAN server listens on both families; either table listing it will do.
    bool read = false;
    for (const char* path : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream in(path);
        if (!in)
            continue;
        std::ostringstream text;
        text << in.rdbuf();
        const auto got = listensIn(text.str(), port);
        if (got == Listening::yes)
            return got;
        // One missing table doesn't spoil the other's answer: with tcp6 absent and tcp read
        // without a match, the result is no.
        read = read || got == Listening::no;
    }
    return read ? Listening::no : Listening::notRead;
}

// Reads the firewall itself, then hands over to the overload below. The interface holding the
// address is looked up first, because the query takes it as one of its sources.
DiagnosticResult runAllChecks(std::uint16_t port, const std::string& address, bool advertised,
                              const std::string& expectedSessionId, const std::string& dawName,
                              const std::string& hostPath)
{
    firewall::Sources sources;
    sources.lanInterface = interfaceOf(address);
    // A pointer to the shared flag, not its present value, so a cancel raised during the query can
    // be seen there.
    sources.cancel = &threads::cancelled();
    return runAllChecks(port, address, advertised, expectedSessionId, dawName, hostPath,
                        firewall::query(port, sources));
}

// Port 0 means no server: both dials are skipped and their fields keep their defaults, while the
// firewall facts and interfaces are still filled in. The dials run one after the other, so their
// limits add up to about 4 seconds.
DiagnosticResult runAllChecks(std::uint16_t port, const std::string& address, bool advertised,
                              const std::string& expectedSessionId, const std::string& dawName,
                              const std::string& hostPath, const firewall::Facts& fw)
{
    DiagnosticResult r;
    r.serverRunning = port != 0;
    r.port = port;
    r.localIp = address;
    r.dawName = dawName;
    r.hostPath = hostPath;
    if (r.serverRunning) {
        const auto p = std::to_string(port);
        r.localhostOk = testWebSocketConnection("ws://127.0.0.1:" + p + "/ws", 2000, expectedSessionId);
        // A refused self-connect is the server's fault only where nothing listens.
        r.listening = r.localhostOk ? Listening::yes : portListening(port);
        // With no address, or with the loopback one already dialled, there is no second dial and
        // wifiOk stays false.
        if (!address.empty() && address != "127.0.0.1" && !threads::cancelled().load())
            r.wifiOk = testWebSocketConnection("ws://" + address + ":" + p + "/ws", 2000, expectedSessionId);
    }
    // Set even when the firewall could not be read; firewallUnread tells that case apart. An
    // unread state leaves firewallEnabled false, which also holds the block and unknown verdicts
    // below at false.
    r.firewallChecked = true;
    r.firewallEnabled = fw.firewall == firewall::State::On;
    r.firewallUnread = fw.firewall == firewall::State::Unread;
    // The connect link's IPv4 phones lead, as in the report; a drop of IPv6
    // alone is said of the phones it hits.
    const auto lead = firewall::leadVerdict(fw);
    r.hostBlocked = r.firewallEnabled && lead == firewall::Port::Blocked;
    // Set only when the leading verdict isn't already a block, so one dropped port isn't reported
    // twice.
    r.ipv6Dropped = r.firewallEnabled && !r.hostBlocked && fw.ipv6Reached && fw.ipv6 == firewall::Port::Blocked;
    r.mdnsBlocked = r.firewallEnabled && fw.mdns == firewall::Port::Blocked;
    if (const auto family = firewall::mdnsDroppedFor(fw); family && r.firewallEnabled)
        r.mdnsDroppedFamily = *family == firewall::Family::Ipv4 ? "IPv4" : "IPv6";
    // Relies on mdnsDroppedFamily being filled in just above: a known drop over one family takes
    // precedence over an unknown overall verdict.
    r.mdnsUnknown = r.firewallEnabled && fw.mdns == firewall::Port::Unknown && r.mdnsDroppedFamily.empty();
    r.portUnknown = r.firewallEnabled && lead == firewall::Port::Unknown;
    r.rulesRead = fw.rulesRead;
    r.ufwIsTheFix = firewall::ufwIsTheFix(fw);
    r.advertised = advertised;
    r.interfaces = getNetworkInterfaces();
    return r;
}

namespace {

enum class Mark { Ok, Fail, Unknown, Warn };

void line(std::string& out, Mark mark, const std::string& label)
{
    out += mark == Mark::Ok ? "  OK  " : mark == Mark::Fail ? "  FAIL  " : mark == Mark::Warn ? "  WARN  " : "  UNKNOWN  ";
    out += label;
    out += "\n";
}

// Shorthand for plain pass or fail lines. Mark is an enum class and doesn't convert to bool, so
// the argument's type picks the overload.
void line(std::string& out, bool ok, const std::string& label)
{
    line(out, ok ? Mark::Ok : Mark::Fail, label);
}

// What to allow, with ufw's command as the example where ufw drops the port.
std::string allowPortSteps(const DiagnosticResult& r)
{
    const auto p = std::to_string(r.port);
    return "To fix this, allow incoming TCP connections on port " + p
           + (r.ufwIsTheFix ? ",\nfor example: sudo ufw allow " + p + "/tcp\n" : std::string(".\n"))
           + "Then run the check again.";
}

// The same as a check to make, when the firewall's answer is not known.
std::string allowPortCheck(const DiagnosticResult& r)
{
    // Ends with a newline, unlike allowPortSteps, because its callers append a further sentence.
    const auto p = std::to_string(r.port);
    std::string out = "Make sure the firewall lets in incoming TCP connections on port " + p;
    if (r.ufwIsTheFix)
        out += ",\nfor example: sudo ufw allow " + p + "/tcp";
    return out + ".\n";
}

} // namespace

// Writes the marked lines first, then the interfaces, then one closing verdict. The verdict comes
// from the first matching branch of a long chain, so the order of the branches sets which problem
// is told when several apply.
std::string formatResults(const DiagnosticResult& r)
{
    std::string out;
    // Only a definite no fails the first line. When the tables couldn't be read, a running server
    // still prints OK there.
    const bool notListening = r.listening == Listening::no;
    line(out, r.serverRunning && !notListening, "Local server listening on port " + std::to_string(r.port));
    // A listening server whose loopback dial fails is refused here, not broken.
    line(out, r.localhostOk,
         r.serverRunning && !r.localhostOk && r.listening == Listening::yes
             ? "Loopback connection to the listening server refused on this computer"
             : "Local server accepting connections (loopback)");
    // The test of the own address never leaves this computer: it proves the
    // server answers there, not that the network reaches it.
    line(out, r.wifiOk, "Answers at this computer's address (" + r.localIp + "), tested from this computer only");
    line(out, r.advertised, "mDNS / DNS-SD advertising stream");
    if (r.firewallChecked && r.advertised && r.mdnsBlocked)
        line(out, false, "Firewall drops mDNS queries (5353/udp): phones can't find the stream");
    const auto& mdnsFamily = r.mdnsDroppedFamily;
    if (r.firewallChecked && r.advertised && !mdnsFamily.empty())
        line(out, Mark::Warn, "Firewall drops mDNS queries (5353/udp) over " + mdnsFamily + ": phones using "
                                  + mdnsFamily + " can't find the stream");
    // Needs firewallEnabled to be false as well, so a firewall known to be on is never printed as
    // unreadable.
    const bool firewallUnread = r.firewallChecked && r.firewallUnread && !r.firewallEnabled;
    // A definite block outranks an unknown port, so the two are never reported together.
    const bool portUnknown = r.firewallChecked && r.firewallEnabled && r.portUnknown && !r.blockAll && !r.hostBlocked;
    if (r.firewallChecked) {
        // Tested before the disabled case: an unread firewall also has firewallEnabled false and
        // would otherwise be printed as "Firewall disabled".
        if (firewallUnread)
            line(out, Mark::Unknown, "Firewall state could not be read");
        else if (!r.firewallEnabled)
            line(out, true, "Firewall disabled");
        else if (r.blockAll)
            line(out, false, "Firewall: Block ALL incoming connections is ON");
        else if (r.hostBlocked)
            line(out, false, r.dawName + " BLOCKED by firewall");
        else if (portUnknown)
            line(out, Mark::Unknown, "Firewall on: whether it lets in TCP port " + std::to_string(r.port)
                                         + " could not be told");
        else {
            line(out, true, "Firewall: " + r.dawName + " allowed" + (r.ipv6Dropped ? " for IPv4 phones" : ""));
            if (r.advertised && r.mdnsUnknown)
                line(out, Mark::Unknown, "Firewall on: whether it lets in mDNS queries (5353/udp) could not be told");
            if (r.allowSignedDownloaded)
                line(out, true, "Signed software auto-allowed");
        }
        // Stands outside the chain above, so the IPv6 warning also follows an "allowed" or "could
        // not be told" line.
        if (r.ipv6Dropped && !r.blockAll)
            line(out, Mark::Warn, "Firewall drops TCP port " + std::to_string(r.port)
                                      + " for IPv6: phones using IPv6 can't connect");
        if (r.auHostFound)
            line(out, !r.auHostBlocked, std::string("AU Host Service ") + (r.auHostBlocked ? "BLOCKED by firewall" : "allowed"));
    }
    if (!r.interfaces.empty()) {
        out += "\nNetwork:\n";
        for (const auto& i : r.interfaces)
            out += "  " + i + "\n";
    }
    out += "\n";
    // A firewall FAIL line outweighs a passing test of the own address, which
    // here runs over loopback and never meets the firewall; an unknown one
    // keeps "Nothing wrong found" away.
    const bool unknown = firewallUnread || portUnknown;
    const bool firewallFailed = r.firewallChecked
                                && (r.blockAll || r.hostBlocked || (r.auHostFound && r.auHostBlocked));
    const bool reached = r.serverRunning && r.localhostOk && r.wifiOk;
    // A blocking firewall counts as failure even when the own address answered: localhostOk and
    // wifiOk true with hostBlocked true still gives wifiFailed. A failed loopback dial keeps it
    // false, which leaves the case to the later branches about the server itself.
    const bool wifiFailed = r.localhostOk && (!r.wifiOk || firewallFailed);
    const bool mdnsBlocked = r.firewallChecked && r.advertised && r.mdnsBlocked;
    // Held back while the port's own verdict is unknown, because that broader doubt has its own
    // branch further down.
    const bool mdnsUnknown = r.firewallChecked && r.advertised && r.mdnsUnknown && !unknown;
    const bool ipv6Dropped = r.firewallChecked && r.ipv6Dropped;
    const bool mdnsOneFamily = r.firewallChecked && r.advertised && !mdnsFamily.empty();
    // This branch doesn't ask for a known port verdict, so a complete mDNS drop is named even when
    // the port's state is unknown. The IPv6 and one-family branches after it do require a known
    // one. Among those two IPv6 comes first, as it stops connections, while an mDNS drop only
    // stops automatic finding.
    if (reached && !firewallFailed && mdnsBlocked)
        out += "The firewall drops mDNS queries (UDP port 5353), so phones can't find the stream automatically.\n"
               "Allow incoming UDP on port 5353, or scan the QR code instead.";
    else if (reached && !firewallFailed && !unknown && ipv6Dropped)
        out += "The firewall drops IPv6 connections to TCP port " + std::to_string(r.port)
               + ", so phones using IPv6 can't connect.\nAllow incoming IPv6 connections on that port.";
    else if (reached && !firewallFailed && !unknown && mdnsOneFamily)
        out += "The firewall drops mDNS queries (UDP port 5353) over " + mdnsFamily + ", so phones using " + mdnsFamily
               + " can't find the stream automatically.\nAllow incoming UDP on port 5353 for " + mdnsFamily
               + ", or scan the QR code instead.";
    else if (reached && !firewallFailed && mdnsUnknown)
        out += "This check couldn't tell whether the firewall lets in mDNS queries (UDP port 5353), which phones\n"
               "use to find the stream. Make sure your phone is on the same Wi-Fi network as this computer.";
    else if (reached && !firewallFailed && !unknown && r.advertised)
        out += "Nothing wrong found on this computer. These checks run here only and cannot see the Wi-Fi or the phone.\n"
               "Make sure your phone is on the same Wi-Fi network as this computer.";
    else if (reached && !firewallFailed && unknown)
        out += (portUnknown && r.rulesRead
                    ? "This check read the firewall rules but couldn't tell from them whether phones are let in.\n"
                    : "This check couldn't read the firewall settings, so it can't tell whether phones are let in.\n")
               + allowPortCheck(r) + "Make sure your phone is on the same Wi-Fi network as this computer.";
    else if (reached && !firewallFailed)
        out += "The stream is not advertised on the network, so phones can't find it automatically.\n"
               "Scan the QR code instead.";
    else if (wifiFailed && !r.firewallEnabled && !r.blockAll)
        out += "Your server is running but can't be reached from the network.\n\n"
               "Check that:\n"
               "- Your phone and computer are on the same Wi-Fi network\n"
               "- No VPN is active on either device\n"
               "- Your router allows devices to communicate";
    else if (wifiFailed && r.blockAll)
        out += std::string("\"Block all incoming connections\" is turned on.\n"
                           "This blocks ALL apps, even allowed ones.\n\n")
               + allowPortSteps(r);
    else if (wifiFailed && r.hostBlocked)
        out += "This computer's firewall is blocking TCP port " + std::to_string(r.port) + ", which " + r.dawName
               + "\nstreams on.\n\n" + allowPortSteps(r);
    // (macOS's "signed software auto-allowed" verdict has no counterpart here.)
    else if (wifiFailed && r.firewallEnabled && r.auHostFound && r.auHostBlocked)
        out += std::string("The AU Host Service is blocked by your firewall.\n\n") + allowPortSteps(r);
    else if (wifiFailed)
        out += "This computer's firewall appears to be blocking connections.\n" + r.dawName
               + " is not explicitly blocked, but the firewall\nmay be blocking it by default.\n\n"
               + allowPortSteps(r);
    // The loopback dial failed: restarting helps only a server that does not listen.
    else if (r.serverRunning && notListening)
        out += "The server started but isn't accepting connections.\nTry restarting the plugin or your DAW.";
    else if (r.serverRunning && r.hostBlocked)
        out += "This computer's firewall is blocking TCP port " + std::to_string(r.port) + ", which " + r.dawName
               + "\nstreams on.\n\n" + allowPortSteps(r);
    else if (r.serverRunning && r.listening == Listening::yes)
        out += "The server is listening on port " + std::to_string(r.port)
               + ", but connections to it are refused on this computer,\nmost likely by a firewall.\n"
               + allowPortCheck(r) + "Then run the check again.";
    else if (r.serverRunning)
        out += "The server doesn't answer connections on this computer. A firewall may be refusing them;\n"
               "if not, try restarting the plugin or your DAW.";
    else
        out += "The server is not running. Click Start Streaming first.";
    // The chain ends in a plain else, so exactly one verdict has been appended by now, even for a
    // default DiagnosticResult, which gets the "not running" text.
    return out;
}

} // namespace sonvale::checkconn::selftest
