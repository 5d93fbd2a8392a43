#pragma once
// The service's per-client and per-registration records, shared by its two
// halves: Service.cpp (clients and requests) and ServicePublishing.cpp
// (DNS-SD, interfaces, idle exit). Thread: the daemon's queue.
#include "discoveryd/Service.h"

#include "platform/Log.h"

#include <deque>

namespace sonvale::discoveryd {

struct Service::Registration {
    ClientId owner = 0;
    std::int64_t id = 0;
    std::string name;
    std::uint16_t port = 0;
    std::string txt;
    std::map<std::uint32_t, std::unique_ptr<DnsSdRegistration>> refs;
};

struct Service::PendingRegister {
    ParsedRequest request;
    ipc::Message message; // id and reply flag of the request (body dropped)
    std::unique_ptr<Cancellable> probe;
};

struct Service::Client {
    ClientId id = 0;
    std::unique_ptr<ClientLink> link;
    std::map<std::int64_t, std::unique_ptr<Registration>> registrations;
    helper::RateLimiter limiter;
    std::optional<PendingRegister> pending;
    std::deque<ipc::Message> held;
    bool cancelled = false;

    pid_t pid() const { return link->peer().pid; }
    std::uint32_t uid() const { return link->peer().uid; }
};

// Log lines of the service: system log only.
template <class... Args>
void logInfo(const char* format, Args... args)
{
    log::writef(log::Level::info, log::Dest::systemLog, format, args...);
}

template <class... Args>
void logError(const char* format, Args... args)
{
    log::writef(log::Level::error, log::Dest::systemLog, format, args...);
}

inline void logInfo(const char* line)
{
    log::write(log::Level::info, log::Dest::systemLog, line);
}

} // namespace sonvale::discoveryd
