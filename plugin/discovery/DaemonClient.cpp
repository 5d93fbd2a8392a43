/*
 * Turns registering, updating and withdrawing one service into single request and reply exchanges
 * over a Transport. start and reRegister send hello and then register, using stored values so that
 * a registration can be repeated. The registered flag decides whether update and stop send
 * anything. Replies go through check, which sets the error text; hello adds its own for a version
 * mismatch.
 */
#include "plugin/discovery/DaemonClient.h"

namespace sonvale::discoveryd {

namespace {

constexpr std::int64_t kRegistrationId = 1;
constexpr std::int64_t kProtocolVersion = 1;

} // namespace

Client::Client(std::unique_ptr<Transport> t) : transport(std::move(t)) {}

bool Client::start(const std::string& n, std::uint16_t p, const std::map<std::string, std::string>& entries)
{
    name = n;
    port = p;
    txt = entries;
    registered = false;
    // If hello fails, register is not sent and registered stays false.
    return hello() && doRegister();
}

bool Client::update(const std::map<std::string, std::string>& entries)
{
    // Kept even while unregistered, so reRegister sends the newest entries.
    txt = entries;
    if (!registered)
        return false;
    Request request;
    request.op = "update";
    request.id = kRegistrationId;
    request.txt = txt;
    request.hasTxt = true;
    return check(transport->call(request));
}

bool Client::reRegister()
{
    registered = false;
    return hello() && doRegister();
}

Withdrawal Client::stop()
{
    if (!registered)
        return Withdrawal::none;
    // Cleared before the call, so whatever the answer, a second stop returns none and sends
    // nothing.
    registered = false;
    Request request;
    request.op = "unregister";
    request.id = kRegistrationId;
    const Reply reply = transport->call(request);
    if (check(reply))
        return Withdrawal::withdrawn;
    // check has already turned the reply down, so one that did arrive is a refusal.
    if (reply.received)
        return Withdrawal::refused;
    // The socket transport names why nothing came.
    if (reply.error == "timeout")
        return Withdrawal::noAnswer;
    if (reply.error == "abandoned")
        return Withdrawal::abandoned;
    return Withdrawal::unreachable;
}

bool Client::hello()
{
    Request request;
    request.op = "hello";
    const Reply reply = transport->call(request);
    if (!check(reply))
        return false;
    if (reply.version != kProtocolVersion) {
        lastErrorText = "protocol version mismatch";
        return false;
    }
    return true;
}

bool Client::doRegister()
{
    Request request;
    request.op = "register";
    request.id = kRegistrationId;
    request.name = name;
    request.port = port;
    request.txt = txt;
    request.hasTxt = true;
    registered = check(transport->call(request));
    return registered;
}

bool Client::check(const Reply& reply)
{
    if (!reply.received) {
        lastErrorText = "daemon unreachable";
        return false;
    }
    if (reply.ok) {
        lastErrorText.clear();
        return true;
    }
    lastErrorText = reply.error.empty() ? "refused" : reply.error;
    return false;
}

} // namespace sonvale::discoveryd
