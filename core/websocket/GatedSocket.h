#pragma once
// The TCP socket under a server connection's Beast stream. The connection
// writes its own messages straight to the socket, from whichever thread
// sends (see Session.cpp); Beast still writes its own frames through this
// layer: the upgrade answer, pongs and the close frame. The two must never
// interleave inside a frame, so every Beast write first asks the connection
// for the socket's write side (WriteTurns) and keeps it until all the bytes it
// asked to write are out; a write the connection cannot grant at once is
// started later, on the connection's strand.
//
// Thread: the connection's strand (Beast calls it only from there).
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace rtc::impl {

// The connection's side of the turn-taking.
class WriteTurns {
public:
    virtual ~WriteTurns() = default;
    // Beast wants to write: true when the socket's write side is now Beast's;
    // false when it is busy, and `start` will be run on the strand once it is
    // free (or the connection ends).
    virtual bool beastWants(std::function<void()> start) = 0;
    // Beast's write is complete (all its bytes are out) or failed.
    virtual void beastDone() = 0;
};

class GatedSocket {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;

    explicit GatedSocket(const boost::asio::strand<boost::asio::io_context::executor_type>& strand)
        : socket(strand)
    {
    }

    void setTurns(WriteTurns* t) { turns = t; }

    executor_type get_executor() noexcept { return socket.get_executor(); }
    Socket& next_layer() noexcept { return socket; }
    const Socket& next_layer() const noexcept { return socket; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler)
    {
        return socket.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler)
    {
        using Signature = void(boost::system::error_code, std::size_t);
        return boost::asio::async_initiate<Handler, Signature>(
            [this](auto completion, const Buffers& b) {
                // Held by a shared pointer so that the start can wait in a std::function.
                auto done = std::make_shared<decltype(completion)>(std::move(completion));
                auto start = [this, b, done] {
                    const std::size_t asked = boost::asio::buffer_size(b);
                    socket.async_write_some(b, [this, asked, done](boost::system::error_code ec, std::size_t n) {
                        // A short write: Beast asks again for the rest at once, still its turn.
                        continuing = !ec && n < asked;
                        if (!continuing && turns)
                            turns->beastDone();
                        (*done)(ec, n);
                    });
                };
                if (continuing || !turns || turns->beastWants(start)) {
                    continuing = false;
                    start();
                }
            },
            handler, buffers);
    }

private:
    Socket socket;
    WriteTurns* turns = nullptr;
    bool continuing = false; // the last Beast write was short: its next one is the rest
};

// The closing handshake's TCP teardown, as for a plain socket.
inline void teardown(boost::beast::role_type role, GatedSocket& s, boost::system::error_code& ec)
{
    boost::beast::websocket::teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, GatedSocket& s, Handler&& handler)
{
    boost::beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

} // namespace rtc::impl
