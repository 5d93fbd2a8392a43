/*
 * Listens on a real socket and plays the daemon's side of the protocol from a script the test can
 * change at any time. A single serial queue accepts connections, reads requests and sends answers;
 * the test's threads reach the sockets only through queue.sync(). Each request is recorded, then
 * passed to the script, and the Answer that comes back decides what happens on that connection.
 * The records, the counters and the script are shared with the test's threads under a mutex.
 */
#pragma once
// A scripted discovery daemon on a real socket, for the client's failure
// cases: it records what it was sent and answers as the test says (or stays
// silent, answers late, answers garbage, hangs up). Its listening socket
// survives kill(), as systemd's does, so the next connection "starts the
// daemon again".
#include "platform/IpcSocket.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sonvale::testing {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds. Both test kits have it: the first
// one included defines it.
#ifndef SONVALE_TESTING_EVENTUALLY
#define SONVALE_TESTING_EVENTUALLY
// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero, and there is always a last test after the final sleep. The limit does not cut short a
// `done` that itself blocks.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}
#endif

// mkdtemp() creates the folder with mode 0700 for the calling user, so under root it meets the
// client's demands on the socket's folder. Declare it before whatever uses its files, as its
// destructor removes them.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/sonvale-dd-client-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

// What the daemon does with one request.
struct Answer {
    // The fields below count only for the two kinds that send a reply.
    enum Kind { reply, silent, hangUp, garbageThenReply } kind = reply;
    bool ok = true;
    std::int64_t version = 1;
    std::string error;
};

inline Answer accept() { return {}; }
// With no text the reply carries no "error" entry at all, only ok = false.
inline Answer refuse(std::string text = {}) { return {Answer::reply, false, 1, std::move(text)}; }
// ok keeps its default of true, so garbageThenReply ends in an acceptance.
inline Answer answerOf(Answer::Kind kind)
{
    Answer a;
    a.kind = kind;
    return a;
}

class FakeDaemon {
public:
    using Script = std::function<Answer(const std::string& op, const ipc::Dictionary& body)>;

    // The socket is listening when the constructor returns, so a client may connect at once. With
    // no script every request is accepted.
    explicit FakeDaemon(std::string socketPath, Script script = {})
        : path(std::move(socketPath)), script(std::move(script))
    {
        auto fd = ipc::listenOnPath(path);
        if (!fd.ok())
            throw std::runtime_error("fake daemon cannot listen: " + fd.error().text);
        (void)queue.sync([&] {
            // The descriptor is copied into the handler because `fd` is gone once the constructor
            // returns.
            listener = queue.readSource(*fd, [this, listenFd = *fd] { acceptOne(listenFd); });
        });
    }

    ~FakeDaemon()
    {
        (void)queue.sync([&] {
            // Cancelled on the queue itself, so no accept or read handler is running at the same
            // time.
            for (auto& c : connections)
                c->cancel();
            if (listener)
                listener->cancel();
        });
        ::unlink(path.c_str());
    }

    void setScript(Script s)
    {
        // Holds from the next request on; one already being answered keeps the old script.
        std::lock_guard lock(mutex);
        script = std::move(s);
    }

    // The daemon dies: every connection is closed; the socket stays.
    void kill()
    {
        (void)queue.sync([&] {
            // These closes are not added to closedCount, which only readOne() raises.
            for (auto& c : connections)
                c->cancel();
            connections.clear();
        });
    }

    // Sends a reply to request `id` on the newest connection now.
    void replyLate(std::uint64_t id, bool ok = true)
    {
        (void)queue.sync([&] {
            // Does nothing if no client is connected. Since this runs in sync(), the reply has
            // been sent when the caller goes on.
            if (!connections.empty())
                (void)ipc::sendMessage(connections.back()->fd(), replyTo(id, {Answer::reply, ok, 1, {}}));
        });
    }

    std::vector<std::string> ops() const
    {
        std::lock_guard lock(mutex);
        return seenOps;
    }
    std::vector<ipc::Message> requests() const
    {
        std::lock_guard lock(mutex);
        return seenRequests;
    }
    int accepted() const
    {
        // A running total: connections that have ended still count, so a reconnect shows as 2.
        std::lock_guard lock(mutex);
        return acceptedCount;
    }
    int closedByPeer() const
    {
        // Counts connections found closed or failed on reading, not those this daemon ended by
        // kill() or hangUp.
        std::lock_guard lock(mutex);
        return closedCount;
    }

private:
    static ipc::Message replyTo(std::uint64_t id, const Answer& a)
    {
        ipc::Dictionary d;
        d.set("ok", ipc::Value::boolean(a.ok));
        d.set("version", ipc::Value::int64(a.version));
        if (!a.ok && !a.error.empty())
            d.set("error", ipc::Value::string(a.error));
        ipc::Message m;
        // The request's own id goes back, as the client uses it to find the call being answered.
        m.id = id;
        m.isReply = true;
        m.body = ipc::Value::dictionary(std::move(d));
        return m;
    }

    void acceptOne(int listenFd)
    {
        auto fd = ipc::acceptConnection(listenFd);
        if (!fd.ok())
            return;
        {
            std::lock_guard lock(mutex);
            ++acceptedCount;
        }
        const int socket = *fd;
        std::shared_ptr<FdSource> source;
        // The handler keeps the descriptor, not the source; drop() finds the source again by that
        // number.
        source = queue.readSource(socket, [this, socket] { readOne(socket); });
        connections.push_back(source);
    }

    void readOne(int socket)
    {
        ipc::Received r = ipc::receiveMessage(socket);
        if (r.kind == ipc::Received::Kind::wouldBlock)
            return;
        // Other results that are not a message are ignored and leave the connection open.
        if (r.kind != ipc::Received::Kind::message) {
            if (r.kind == ipc::Received::Kind::closed || r.kind == ipc::Received::Kind::failed) {
                {
                    std::lock_guard lock(mutex);
                    ++closedCount;
                }
                drop(socket);
            }
            return;
        }
        const ipc::Dictionary* body = r.message.body.asDictionary();
        // A body that is not a dictionary or has no op is still recorded, with an empty op, so
        // ops() and requests() keep matching indexes.
        const std::string* op = body ? body->getString("op") : nullptr;
        // The default is an acceptance, used when there is no script or no dictionary to give it.
        Answer answer;
        {
            // The script runs with the mutex held, so it must not call ops(), requests(),
            // accepted() or setScript(): the mutex is not recursive and the queue would lock up.
            std::lock_guard lock(mutex);
            seenOps.push_back(op ? *op : "");
            seenRequests.push_back(r.message);
            if (script && body)
                answer = script(op ? *op : "", *body);
        }
        switch (answer.kind) {
        case Answer::silent: return;
        case Answer::hangUp: drop(socket); return;
        case Answer::garbageThenReply: {
            // Sent raw, not as a Message; the break then leads to the proper reply with the
            // request's id.
            const std::uint8_t junk[] = {'S', 'V', 'I', 'P', 9, 9, 9};
            (void)ipc::sendRaw(socket, junk, sizeof junk);
            break;
        }
        case Answer::reply: break;
        }
        (void)ipc::sendMessage(socket, replyTo(r.message.id, answer));
    }

    void drop(int socket)
    {
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if ((*it)->fd() == socket) {
                (*it)->cancel();
                connections.erase(it);
                // erase() has made the iterator invalid, so the loop must not go on.
                return;
            }
        }
    }

    std::string path;
    mutable std::mutex mutex;
    Script script;                            // guarded by mutex
    std::vector<std::string> seenOps;         // guarded by mutex
    std::vector<ipc::Message> seenRequests;   // guarded by mutex
    int acceptedCount = 0;                    // guarded by mutex
    int closedCount = 0;                      // guarded by mutex
    // Declared before the sources below, so it is destroyed after them.
    SerialQueue queue{"fake-discoveryd"};
    std::shared_ptr<FdSource> listener;                  // queue only
    std::vector<std::shared_ptr<FdSource>> connections;  // queue only
};

} // namespace sonvale::testing
