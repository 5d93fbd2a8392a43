#pragma once
// The process-wide I/O threads of the WebSocket layer: one io_context run by
// a small pool, started on first use. shutdown() (rtc::Cleanup, and the
// module's static destruction) stops and joins them, so no thread of this
// layer outlives the module.
//
// Thread: any; never call shutdown() from an I/O thread.
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rtc::impl {

class IoRuntime {
public:
    static IoRuntime& instance();
    ~IoRuntime();

    // The running context; starts the threads when they are not running.
    boost::asio::io_context& context();
    void shutdown();

private:
    IoRuntime() = default;
    std::mutex mutex;
    std::unique_ptr<boost::asio::io_context> io;  // guarded by mutex
    std::vector<std::thread> threads;             // guarded by mutex
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work; // guarded by mutex
};

} // namespace rtc::impl
