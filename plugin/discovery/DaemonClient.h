#pragma once
// The plug-in's side of the discovery daemon's protocol: the request and
// reply of one call, the channel that carries them (Transport), and the small
// client that registers one stream through it.
//
// A Client always uses id 1: each advertiser holds its own connection and at
// most one registration. The daemon drops a registration by itself when its
// connection closes, so destroying a client without stop() also withdraws
// the service.
//
// Failure texts (Client::lastError): "daemon unreachable" for every call that
// got no reply (a timeout included), "refused" for a refusal without a text,
// "protocol version mismatch" for a hello that is not version 1, else the
// daemon's own refusal text.
//
// Thread: a Client belongs to its owner's thread (the advertiser's queue);
// calls block it while the daemon answers (at most one reply timeout each).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace sonvale::discoveryd {

struct Request {
    std::string op; // "hello", "register", "update" or "unregister"
    std::int64_t id = 0;
    std::string name;
    std::int64_t port = 0;
    std::map<std::string, std::string> txt;
    bool hasTxt = false; // send the "txt" dictionary
};

struct Reply {
    bool received = false; // a reply dictionary arrived
    bool ok = false;
    std::int64_t version = 0;
    std::string error;
};

// One request, one reply. Destroying the transport closes the channel.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Reply call(const Request& request) = 0;
};

// How a withdrawal went: no registration to withdraw, withdrawn, refused by
// the daemon, no answer within the reply limit, given up (exit or the
// owner went), or no reply for another reason (the connection failed).
enum class Withdrawal { none, withdrawn, refused, noAnswer, abandoned, unreachable };

class Client {
public:
    explicit Client(std::unique_ptr<Transport> transport);

    // Stores the three values, then hello and register.
    bool start(const std::string& name, std::uint16_t port, const std::map<std::string, std::string>& txt);
    // Stores the entries; sends "update" only while registered.
    bool update(const std::map<std::string, std::string>& txt);
    // hello and register again with the stored values (the daemon restarted).
    bool reRegister();
    // Withdraws the registration, if any; lastError and the result tell how
    // it went.
    Withdrawal stop();

    bool hello();
    bool doRegister();
    // Reads one reply: sets lastError and tells whether it was accepted.
    bool check(const Reply& reply);

    bool isRegistered() const { return registered; }
    const std::string& lastError() const { return lastErrorText; }
    const std::map<std::string, std::string>& entries() const { return txt; }

private:
    std::unique_ptr<Transport> transport;
    std::string name;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
    bool registered = false;
    std::string lastErrorText;
};

} // namespace sonvale::discoveryd
