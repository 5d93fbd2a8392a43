// sonvale-discoveryd: publishes the DNS-SD services of Sonvale plug-in
// instances. Started on demand by systemd socket activation (or binds its
// socket itself when started by hand); exits after 60 s without clients.
#include "discoveryd/DaemonConfig.h"
#include "discoveryd/PeerPolicy.h"
#include "discoveryd/Service.h"
#include "discoveryd/SystemPorts.h"
#include "platform/IpcSocket.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace sonvale;
using namespace sonvale::discoveryd;

namespace {

// Everything that lives on the queue, made and destroyed there.
struct Daemon {
    explicit Daemon(SerialQueue& queue) : queue(queue), scheduler(queue), interfaces(queue), dnssd(queue), probe(queue) {}

    SerialQueue& queue;
    QueueScheduler scheduler;
    RawMonotonicClock clock;
    SystemInterfaces interfaces;
    AvahiDnsSd dnssd;
    QueueLoopbackProbe probe;
    std::unique_ptr<Service> service;
    std::shared_ptr<FdSource> listener;
};

// A few connections per turn: the source is level-triggered, so the rest
// come next turn, after the events of connected clients.
constexpr int kAcceptsPerTurn = 16;

void acceptSome(Daemon& d, int listenFd)
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        auto fd = ipc::acceptConnection(listenFd);
        if (!fd.ok()) {
            if (fd.error().code != EAGAIN && fd.error().code != EWOULDBLOCK && fd.error().code != ECONNABORTED)
                log::writef(log::Level::error, log::Dest::systemLog, "listener error");
            return;
        }
        auto peer = ipc::peerCredentials(*fd);
        if (!peer.ok()) {
            log::writef(log::Level::error, log::Dest::systemLog, "refusing peer: no credentials (errno %d)",
                peer.error().code);
            ::close(*fd);
            continue;
        }
        d.service->acceptPeer(makeSocketClientLink(d.queue, *fd, std::move(*peer)));
        if (!d.listener || d.listener->isCancelled())
            return; // the service decided to exit
    }
}

} // namespace

int main(int argc, char** argv)
{
    auto config = loadDaemonConfig(std::vector<std::string>(argv + 1, argv + argc));
    if (!config.ok()) {
        // Whole: it ends with the recovery command.
        std::fprintf(stderr, "sonvale-discoveryd: %s\n", log::escaped(config.error().text, 4096).c_str());
        return 2;
    }
    openlog("sonvale-discoveryd", LOG_PID | (config->logToStderr ? LOG_PERROR : 0), LOG_DAEMON);

    auto activated = ipc::takeActivatedSocket();
    if (!activated.ok()) {
        log::writef(log::Level::error, log::Dest::systemLog, "activation socket unusable: %s",
            activated.error().text.c_str());
        return 1;
    }
    int listenFd = -1;
    if (*activated) {
        listenFd = **activated;
    } else {
        auto bound = ipc::listenOnPath(config->socketPath);
        if (!bound.ok()) {
            log::writef(log::Level::error, log::Dest::systemLog, "cannot listen on %s: %s",
                log::escaped(config->socketPath, log::kEscapedErrorBytes).c_str(),
                log::escaped(bound.error().text, 2 * log::kEscapedErrorBytes).c_str());
            return 1;
        }
        listenFd = *bound;
    }

    PeerPolicy policy(config->group);
    if (!policy.groupId())
        log::writef(log::Level::error, log::Dest::systemLog, "group %s not found: only root may connect",
            log::escaped(config->group).c_str());

    SerialQueue queue(kQueueLabel);
    Semaphore idle;
    std::unique_ptr<Daemon> daemon;
    const bool started = queue.sync([&] {
        daemon = std::make_unique<Daemon>(queue);
        Daemon& d = *daemon;
        ServicePorts ports{d.scheduler, d.clock, d.interfaces, d.dnssd, d.probe, [&d, &idle] {
                               // Stop accepting at once: a connection that arrives
                               // now waits in the backlog for the next start.
                               if (d.listener)
                                   d.listener->cancel();
                               idle.signal();
                           }};
        d.service = std::make_unique<Service>(ports, policy);
        d.listener = queue.readSource(listenFd, [&d, listenFd] { acceptSome(d, listenFd); });
        d.service->start(static_cast<std::uint32_t>(getuid()));
    });
    if (!started)
        return 1;

    while (!idle.waitFor(std::chrono::hours(24))) {
    }
    (void)queue.sync([&] { daemon.reset(); });
    closelog();
    return 0;
}
