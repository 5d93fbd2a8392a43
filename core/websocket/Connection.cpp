/*
 * Joins a WebSocket handle to the session doing its network work. A connection either opens a URL,
 * which starts a client session, or has a session attached to it. Sending and closing take a
 * strong reference under sessionMutex and use it after unlocking. Events come back through the
 * fire methods, which run the user's callbacks under callbackMutex; fireClosed must come last
 * because it empties every slot.
 */
#include "core/websocket/Connection.h"

#include "core/websocket/Session.h"
#include "core/websocket/Url.h"
#include "platform/Log.h"

#include <stdexcept>

namespace rtc::impl {

static_assert(std::atomic<std::size_t>::is_always_lock_free, "bufferedAmount() must not lock");

Connection::Connection(WebSocketConfiguration config)
    : configuration(std::move(config))
{
}

Connection::~Connection() = default;

void Connection::open(const std::string& url)
{
    // Parsed before anything changes, so a bad URL leaves the connection free to be opened again.
    auto parsed = parseWsUrl(url);
    if (!parsed)
        throw std::invalid_argument("WebSocket: invalid URL \"" + url + "\"");
    std::lock_guard lock(sessionMutex);
    if (opened)
        throw std::logic_error("WebSocket: already opened");
    opened = true;
    // shared_from_this() requires that a shared_ptr already owns this object. If starting throws,
    // opened stays true and a later open() is refused.
    session = startClientSession(shared_from_this(), *parsed);
}

void Connection::attach(std::weak_ptr<Session> s)
{
    std::lock_guard lock(sessionMutex);
    opened = true;
    session = std::move(s);
}

bool Connection::send(OutgoingMessage data)
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(sessionMutex);
        // The link is weak, so a finished session yields null; otherwise the strong reference
        // keeps it alive through enqueue().
        s = session.lock();
    }
    if (!s || state.load() != WebSocket::State::Open)
        throw std::runtime_error("WebSocket is not open");
    s->enqueue(std::move(data));
    return true;
}

void Connection::close()
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(sessionMutex);
        s = session.lock();
    }
    if (!s)
        return;
    // From here on send() refuses; what was queued still goes out.
    auto expected = WebSocket::State::Open;
    // A failed exchange stores the actual state in expected. If that is Connecting, the second
    // exchange starts from it; Closing and Closed are left as they are.
    if (!state.compare_exchange_strong(expected, WebSocket::State::Closing) &&
        expected == WebSocket::State::Connecting)
        state.compare_exchange_strong(expected, WebSocket::State::Closing);
    s->requestClose();
}

void Connection::setOnOpen(std::function<void()> cb)
{
    std::lock_guard lock(callbackMutex);
    openCb = std::move(cb);
}

void Connection::setOnClosed(std::function<void()> cb)
{
    std::lock_guard lock(callbackMutex);
    closedCb = std::move(cb);
}

void Connection::setOnError(std::function<void(std::string)> cb)
{
    std::lock_guard lock(callbackMutex);
    errorCb = std::move(cb);
}

void Connection::setOnMessage(std::function<void(message_variant)> cb)
{
    std::lock_guard lock(callbackMutex);
    messageCb = std::move(cb);
    // The two forms of message callback exclude each other, so setting one clears the other.
    binaryCb = nullptr;
    textCb = nullptr;
}

void Connection::setOnMessage(std::function<void(binary)> b, std::function<void(std::string)> t)
{
    std::lock_guard lock(callbackMutex);
    messageCb = nullptr;
    binaryCb = std::move(b);
    textCb = std::move(t);
}

void Connection::resetCallbacks()
{
    // Moved out so that the functions (and what they capture) die outside the lock.
    std::function<void()> o, c;
    std::function<void(std::string)> e, t;
    std::function<void(message_variant)> m;
    std::function<void(binary)> b;
    {
        std::lock_guard lock(callbackMutex);
        o = std::move(openCb);
        c = std::move(closedCb);
        e = std::move(errorCb);
        m = std::move(messageCb);
        b = std::move(binaryCb);
        t = std::move(textCb);
        // A moved-from std::function has an unspecified value, so each slot is emptied explicitly.
        openCb = nullptr;
        closedCb = nullptr;
        errorCb = nullptr;
        messageCb = nullptr;
        binaryCb = nullptr;
        textCb = nullptr;
    }
}

// Each fire holds the callback lock while the callback runs: that is what makes
// resetCallbacks() wait for a callback running on another thread. The callback
// runs from a copy, so one that drops the last handle of its own socket (which
// resets the slots) does not destroy itself mid-call. An exception thrown by a
// callback stops here: it must not unwind through an I/O thread.
template <class F>
void Connection::guarded(const char* what, F&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        sonvale::log::writef(sonvale::log::Level::error, sonvale::log::Dest::standardError,
                             "WebSocket: %s callback threw: %s", what,
                             sonvale::log::escaped(e.what(), sonvale::log::kEscapedErrorBytes).c_str());
    } catch (...) {
        sonvale::log::writef(sonvale::log::Level::error, sonvale::log::Dest::standardError,
                             "WebSocket: %s callback threw", what);
    }
}

void Connection::fireOpen()
{
    // Callbacks may reset or replace slots from inside themselves, so callbackMutex has to admit
    // the thread that already holds it.
    std::lock_guard lock(callbackMutex);
    if (auto cb = openCb)
        guarded("open", cb);
}

void Connection::fireMessage(message_variant data)
{
    std::lock_guard lock(callbackMutex);
    // The combined callback takes both kinds. Otherwise a binary message goes only to the binary
    // slot and is dropped if that is empty; it never falls through to the text slot.
    if (messageCb) {
        auto cb = messageCb;
        guarded("message", [&] { cb(std::move(data)); });
    } else if (auto* bin = std::get_if<binary>(&data)) {
        if (auto cb = binaryCb)
            guarded("message", [&] { cb(std::move(*bin)); });
    } else if (auto cb = textCb) {
        guarded("message", [&] { cb(std::move(std::get<std::string>(data))); });
    }
}

void Connection::fireError(const std::string& text)
{
    std::lock_guard lock(callbackMutex);
    if (auto cb = errorCb)
        guarded("error", [&] { cb(text); });
}

void Connection::fireClosed()
{
    {
        std::lock_guard lock(callbackMutex);
        if (auto cb = closedCb)
            guarded("closed", cb);
    }
    // Runs after the inner lock is released, so captured objects are destroyed outside it.
    // Clearing the slots also breaks a cycle in which a callback holds its own socket, and later
    // events find nothing to call.
    resetCallbacks();
}

} // namespace rtc::impl
