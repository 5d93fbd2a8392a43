#include "core/websocket/IoRuntime.h"

#include <pthread.h>

#include <algorithm>

namespace rtc::impl {

namespace {
constexpr unsigned kMaxIoThreads = 4;
}

IoRuntime& IoRuntime::instance()
{
    static IoRuntime runtime;
    return runtime;
}

IoRuntime::~IoRuntime() { shutdown(); }

boost::asio::io_context& IoRuntime::context()
{
    std::lock_guard lock(mutex);
    if (!io) {
        io = std::make_unique<boost::asio::io_context>();
        work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            io->get_executor());
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxIoThreads);
        for (unsigned i = 0; i < n; ++i)
            threads.emplace_back([ctx = io.get()] {
                pthread_setname_np(pthread_self(), "sonvale-ws-io");
                ctx->run();
            });
    }
    return *io;
}

void IoRuntime::shutdown()
{
    std::unique_ptr<boost::asio::io_context> old;
    std::vector<std::thread> joined;
    {
        std::lock_guard lock(mutex);
        if (!io)
            return;
        work.reset();
        io->stop();
        joined.swap(threads);
        old = std::move(io);
    }
    for (auto& t : joined) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach(); // exit() from a callback: this thread cannot join itself
        else
            t.join();
    }
    // Destroying the context destroys pending handlers and with them the
    // sessions they keep alive; their sockets close.
    old.reset();
}

} // namespace rtc::impl
