#include "plugin/checkconn/SelfTest.h"

#include "core/websocket/WebSocket.h"
#include "platform/Firewall.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>

namespace sonvale::checkconn::selftest {

ProbeAnswer readProbeAnswer(const std::string& text, const std::string& expectedSessionId)
{
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return ProbeAnswer::silent;
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string())
        return ProbeAnswer::silent;
    if (*type == "probe_ok") {
        const auto id = j.find("sessionId");
        const std::string got = id != j.end() && id->is_string() ? id->get<std::string>() : std::string();
        return got == expectedSessionId ? ProbeAnswer::expectedSession : ProbeAnswer::refused;
    }
    return *type == "error" ? ProbeAnswer::refused : ProbeAnswer::silent;
}

namespace {

struct Settle {
    std::promise<bool> promise;
    std::atomic<bool> settled{false};
    void operator()(bool ok)
    {
        if (!settled.exchange(true))
            promise.set_value(ok);
    }
};

} // namespace

bool testWebSocketConnection(const std::string& url, int timeoutMs, const std::string& expectedSessionId)
{
    try {
        rtc::WebSocket::Configuration config;
        config.connectionTimeout = std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1);
        config.pingInterval = std::chrono::milliseconds(0);
        config.maxMessageSize = 65536;
        auto socket = std::make_shared<rtc::WebSocket>(config);
        auto settle = std::make_shared<Settle>();
        auto result = settle->promise.get_future();
        const bool expectAnswer = !expectedSessionId.empty();
        std::weak_ptr<rtc::WebSocket> weak = socket;
        socket->onOpen([settle, weak, expectAnswer] {
            if (!expectAnswer) {
                (*settle)(true);
                return;
            }
            try {
                if (auto s = weak.lock())
                    s->send(std::string(R"({"type":"probe"})"));
            } catch (...) {
                (*settle)(false);
            }
        });
        socket->onMessage([](rtc::binary) {},
                          [settle, expectAnswer, expectedSessionId](std::string text) {
                              if (!expectAnswer)
                                  return;
                              const ProbeAnswer answer = readProbeAnswer(text, expectedSessionId);
                              if (answer != ProbeAnswer::silent)
                                  (*settle)(answer == ProbeAnswer::expectedSession);
                          });
        socket->onError([settle](std::string) { (*settle)(false); });
        socket->onClosed([settle] { (*settle)(false); });
        socket->open(url);
        bool ok = false;
        if (result.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs))
            == std::future_status::ready)
            ok = result.get();
        socket->resetCallbacks();
        try {
            socket->close();
        } catch (...) {
        }
        return ok;
    } catch (...) {
        return false;
    }
}

std::vector<bool> dialEach(const std::vector<std::string>& addresses, std::uint16_t port,
                           const std::string& expectedSessionId, int timeoutMs)
{
    std::vector<std::future<bool>> dials;
    for (std::size_t i = 0; i < addresses.size() && i < kMaxDials; ++i) {
        const auto url = "ws://" + addresses[i] + ":" + std::to_string(port) + "/ws";
        dials.push_back(std::async(std::launch::async, [url, timeoutMs, expectedSessionId] {
            return testWebSocketConnection(url, timeoutMs, expectedSessionId);
        }));
    }
    std::vector<bool> out;
    for (auto& d : dials)
        out.push_back(d.get());
    out.resize(addresses.size(), false);
    return out;
}

std::vector<std::string> getNetworkInterfaces()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (auto* a = list; a; a = a->ifa_next) {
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

DiagnosticResult runAllChecks(std::uint16_t port, const std::string& address, bool advertised,
                              const std::string& expectedSessionId, const std::string& dawName,
                              const std::string& hostPath)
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
        if (!address.empty() && address != "127.0.0.1")
            r.wifiOk = testWebSocketConnection("ws://" + address + ":" + p + "/ws", 2000, expectedSessionId);
    }
    r.firewallChecked = true;
    const auto fw = firewall::query(port);
    r.firewallEnabled = fw.firewall == firewall::State::On;
    r.firewallUnread = fw.firewall == firewall::State::Unread;
    r.hostBlocked = r.firewallEnabled && fw.port == firewall::Port::Blocked;
    r.advertised = advertised;
    r.interfaces = getNetworkInterfaces();
    return r;
}

namespace {

void line(std::string& out, bool ok, const std::string& label)
{
    out += ok ? "  OK  " : "  FAIL  ";
    out += label;
    out += "\n";
}

// What to allow, with ufw's command as the example.
std::string allowPortSteps(int port)
{
    const auto p = std::to_string(port);
    return "To fix this, allow incoming TCP connections on port " + p + ",\nfor example: sudo ufw allow " + p
           + "/tcp\nThen run the check again.";
}

} // namespace

std::string formatResults(const DiagnosticResult& r)
{
    std::string out;
    line(out, r.serverRunning, "Local server listening on port " + std::to_string(r.port));
    line(out, r.localhostOk, "Local server accepting connections (loopback)");
    line(out, r.wifiOk, "Reachable from network (" + r.localIp + ")");
    line(out, r.advertised, "mDNS / DNS-SD advertising stream");
    if (r.firewallChecked) {
        if (r.firewallUnread && !r.firewallEnabled)
            line(out, false, "Firewall state could not be read");
        else if (!r.firewallEnabled)
            line(out, true, "Firewall disabled");
        else if (r.blockAll)
            line(out, false, "Firewall: Block ALL incoming connections is ON");
        else if (r.hostBlocked)
            line(out, false, r.dawName + " BLOCKED by firewall");
        else {
            line(out, true, "Firewall: " + r.dawName + " allowed");
            if (r.allowSignedDownloaded)
                line(out, true, "Signed software auto-allowed");
        }
        if (r.auHostFound)
            line(out, !r.auHostBlocked, std::string("AU Host Service ") + (r.auHostBlocked ? "BLOCKED by firewall" : "allowed"));
    }
    if (!r.interfaces.empty()) {
        out += "\nNetwork:\n";
        for (const auto& i : r.interfaces)
            out += "  " + i + "\n";
    }
    out += "\n";
    // A firewall FAIL line outweighs a passing Wi-Fi self-test, which here runs
    // over loopback and never meets the firewall.
    const bool firewallUnread = r.firewallChecked && r.firewallUnread && !r.firewallEnabled;
    const bool firewallFailed = r.firewallChecked
                                && (firewallUnread || r.blockAll || r.hostBlocked || (r.auHostFound && r.auHostBlocked));
    const bool reached = r.serverRunning && r.localhostOk && r.wifiOk;
    const bool wifiFailed = r.localhostOk && (!r.wifiOk || firewallFailed);
    if (reached && !firewallFailed)
        out += "Nothing wrong found on this computer. These checks run here only and cannot see the Wi-Fi or the phone.\n"
               "Make sure your phone is on the same Wi-Fi network as this computer.";
    else if (reached && firewallUnread)
        out += "This check couldn't read the firewall settings, so it can't tell whether phones are let in.\n"
               "Make sure your phone is on the same Wi-Fi network as this computer.";
    else if (wifiFailed && !r.firewallEnabled && !r.blockAll)
        out += "Your server is running but can't be reached from the network.\n\n"
               "Check that:\n"
               "- Your phone and computer are on the same Wi-Fi network\n"
               "- No VPN is active on either device\n"
               "- Your router allows devices to communicate";
    else if (wifiFailed && r.blockAll)
        out += std::string("\"Block all incoming connections\" is turned on.\n"
                           "This blocks ALL apps, even allowed ones.\n\n")
               + allowPortSteps(r.port);
    else if (wifiFailed && r.hostBlocked)
        out += "This computer's firewall is blocking TCP port " + std::to_string(r.port) + ", which " + r.dawName
               + "\nstreams on.\n\n" + allowPortSteps(r.port);
    // (macOS's "signed software auto-allowed" verdict has no counterpart here.)
    else if (wifiFailed && r.firewallEnabled && r.auHostFound && r.auHostBlocked)
        out += std::string("The AU Host Service is blocked by your firewall.\n\n") + allowPortSteps(r.port);
    else if (wifiFailed)
        out += "This computer's firewall appears to be blocking connections.\n" + r.dawName
               + " is not explicitly blocked, but the firewall\nmay be blocking it by default.\n\n"
               + allowPortSteps(r.port);
    else if (r.serverRunning)
        out += "The server started but isn't accepting connections.\nTry restarting the plugin or your DAW.";
    else
        out += "The server is not running. Click Start Streaming first.";
    return out;
}

} // namespace sonvale::checkconn::selftest
