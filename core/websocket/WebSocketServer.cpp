/*
 * Accepts TCP connections on a thread of its own and turns each into a WebSocket. A descriptor
 * goes from the accept loop to handOver, which builds the connection and its session, shows the
 * socket to the client callback and only then begins the session. Stopping ends the loop, joins
 * the thread and closes the listener, in that order.
 */
#include "core/websocket/WebSocketServer.h"

#include "core/websocket/AcceptLoop.h"
#include "core/websocket/Connection.h"
#include "core/websocket/ListenSocket.h"
#include "core/websocket/Session.h"
#include "platform/Log.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace rtc {

struct WebSocketServer::Impl {
    explicit Impl(Configuration c)
        : config(std::move(c))
    {
        if (config.enableTls)
            throw std::runtime_error("WebSocket server: TLS is not supported");
        listen = impl::openListenSocket(config.bindAddress, config.port);
        // The destructor does not run when a constructor throws, so the listening descriptor has
        // to be closed here.
        try {
            loop = std::make_unique<impl::AcceptLoop>(listen.fd, listen.port, [this](int fd) { handOver(fd); });
            thread = std::thread([this] {
                pthread_setname_np(pthread_self(), "sonvale-ws-acc");
                loop->run();
            });
        } catch (...) {
            ::close(listen.fd);
            throw;
        }
    }

    ~Impl() { stop(); }

    void stop()
    {
        // Held through the join, so a second caller returns only once the listener is closed.
        std::lock_guard lock(stopMutex);
        if (stopped)
            return;
        // A thread cannot join itself, so stopped stays false and a later call from another thread
        // does the join.
        if (std::this_thread::get_id() == thread.get_id()) {
            loop->stop(); // called from onClient: the destructor joins later
            return;
        }
        stopped = true;
        loop->stop();
        // The loop runs on this thread with the listening descriptor, so both must last until the
        // join returns.
        thread.join();
        ::close(listen.fd);
        loop.reset();
    }

    // On the accept thread: one new TCP connection, before its upgrade.
    void handOver(int fd)
    {
        auto connection = std::make_shared<impl::Connection>(WebSocketConfiguration{});
        auto session = impl::startServerSession(connection, fd, config); // throws: fd is still ours
        auto socket = std::make_shared<WebSocket>(connection);
        std::function<void(std::shared_ptr<WebSocket>)> callback;
        {
            std::lock_guard lock(clientMutex);
            // Copied under the lock and called outside it, so a callback may itself call onClient
            // without deadlocking.
            callback = clientCallback;
        }
        if (callback) {
            try {
                callback(socket);
            } catch (const std::exception& e) {
                sonvale::log::writef(sonvale::log::Level::error, sonvale::log::Dest::standardError,
                                     "WebSocket server: client callback threw: %s",
                                     sonvale::log::escaped(e.what(), sonvale::log::kEscapedErrorBytes).c_str());
            } catch (...) {
                sonvale::log::write(sonvale::log::Level::error, sonvale::log::Dest::standardError,
                                    "WebSocket server: client callback threw");
            }
        }
        // Handlers that the callback sets are in place before the session begins. If nobody kept
        // the socket, its destructor closes the connection when this function returns.
        impl::beginServerSession(session);
    }

    const Configuration config;
    impl::ListenSocket listen;
    std::unique_ptr<impl::AcceptLoop> loop;
    std::thread thread;

    std::mutex stopMutex;
    bool stopped = false; // guarded by stopMutex

    std::mutex clientMutex;
    std::function<void(std::shared_ptr<WebSocket>)> clientCallback; // guarded by clientMutex
};

WebSocketServer::WebSocketServer()
    : WebSocketServer(Configuration{})
{
}

WebSocketServer::WebSocketServer(Configuration config)
    : impl(std::make_unique<Impl>(std::move(config)))
{
}

WebSocketServer::~WebSocketServer() = default;

void WebSocketServer::stop() { impl->stop(); }

uint16_t WebSocketServer::port() const { return impl->listen.port; }

void WebSocketServer::onClient(std::function<void(std::shared_ptr<WebSocket>)> callback)
{
    std::lock_guard lock(impl->clientMutex);
    impl->clientCallback = std::move(callback);
}

} // namespace rtc
