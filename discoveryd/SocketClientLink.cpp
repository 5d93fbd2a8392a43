#include "discoveryd/SystemPorts.h"

#include "platform/IpcSocket.h"
#include "platform/Log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sonvale::discoveryd {

// One client connection on the queue.

namespace {

class SocketClientLink : public ClientLink {
public:
    SocketClientLink(SerialQueue& queue, int fd, ipc::PeerCredentials peer)
        : queue(queue), fd(fd), credentials(std::move(peer)), state(std::make_shared<State>())
    {
    }

    ~SocketClientLink() override
    {
        state->silent = true;
        if (source)
            source->cancel();
        else
            ::close(fd);
    }

    const ipc::PeerCredentials& peer() const override { return credentials; }

    void start(Handlers handlers) override
    {
        state->handlers = std::move(handlers);
        std::weak_ptr<State> weak = state;
        const int socket = fd;
        source = queue.readSource(
            fd,
            [weak, socket] {
                auto s = weak.lock();
                if (!s || s->ended)
                    return;
                // Paused, the source waits for nothing but a hang-up: a peer
                // gone while its request is being checked is closed now, and
                // what it left in the socket is never read.
                if (s->paused) {
                    s->ended = true;
                    if (auto src = s->source.lock())
                        src->cancel();
                    return;
                }
                // One packet per call: the source is level-triggered, and a
                // paused link must not take the next one.
                ipc::Received r = ipc::receiveMessage(socket);
                switch (r.kind) {
                case ipc::Received::Kind::message:
                    s->handlers.message(std::move(r.message));
                    return;
                case ipc::Received::Kind::oversize:
                case ipc::Received::Kind::malformed:
                    s->handlers.message(std::move(r.error));
                    return;
                case ipc::Received::Kind::wouldBlock:
                    return;
                case ipc::Received::Kind::closed:
                case ipc::Received::Kind::failed:
                    s->ended = true;
                    if (auto src = s->source.lock())
                        src->cancel();
                    return;
                }
            },
            [weak] {
                auto s = weak.lock();
                if (s && !s->silent && s->handlers.closed)
                    s->handlers.closed();
            });
        state->source = source;
    }

    void setReading(bool reading) override
    {
        state->paused = !reading;
        if (source && !source->isCancelled())
            source->setEvents(reading ? kFdReadable : kFdHangup);
    }

    bool hungUp() override
    {
        if (state->ended)
            return true;
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    }

    int send(const ipc::Message& message) override
    {
        if (state->ended)
            return 0;
        const Status sent = ipc::sendMessage(fd, message);
        if (!sent.ok() && sent.error().code != EPIPE && sent.error().code != ECONNRESET)
            return sent.error().code;
        return 0;
    }

    void cancel() override
    {
        state->ended = true;
        if (source)
            source->cancel();
        else if (!state->cancelledUnstarted) {
            // Never started: nothing will report the close, so do it here,
            // later, as the contract says.
            state->cancelledUnstarted = true;
            std::weak_ptr<State> weak = state;
            queue.async([weak] {
                auto s = weak.lock();
                if (s && !s->silent && s->handlers.closed)
                    s->handlers.closed();
            });
        }
    }

private:
    struct State {
        Handlers handlers;
        std::weak_ptr<FdSource> source;
        bool ended = false;
        bool paused = false; // messages wait in the socket; a hang-up still ends the link
        bool silent = false; // the link was destroyed: report nothing
        bool cancelledUnstarted = false;
    };

    SerialQueue& queue;
    int fd;
    ipc::PeerCredentials credentials;
    std::shared_ptr<State> state;
    std::shared_ptr<FdSource> source;
};

} // namespace

std::unique_ptr<ClientLink> makeSocketClientLink(SerialQueue& queue, int fd, ipc::PeerCredentials peer)
{
    return std::make_unique<SocketClientLink>(queue, fd, std::move(peer));
}

} // namespace sonvale::discoveryd
