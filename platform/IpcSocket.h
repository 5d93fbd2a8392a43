#pragma once
// Unix SOCK_SEQPACKET sockets for daemon messages: one packet is one encoded
// message (IpcCodec.h), so the kernel keeps message boundaries and a peer
// never sees half a message.
//
// Every send uses MSG_NOSIGNAL: a closed peer is an EPIPE error, never a
// signal (the plug-in runs inside a host whose SIGPIPE handling we must not
// change). Every descriptor made here is close-on-exec.
// Thread: any; each call works on the descriptor it is given.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/IpcCodec.h"
#include "platform/Result.h"

namespace sonvale::ipc {

// Sends one message. A full socket buffer on a non-blocking socket fails
// with EAGAIN (nothing sent); an oversize message with EMSGSIZE.
Status sendMessage(int fd, const Message& message);

struct Received {
    enum class Kind {
        message,    // `message` holds it
        closed,     // the peer closed the connection
        wouldBlock, // non-blocking socket, nothing queued
        oversize,   // a packet larger than kMaxMessageBytes (discarded)
        malformed,  // a packet that does not decode (discarded); see `error`
        failed,     // recv failed; see `error` (errno in code)
    };
    Kind kind = Kind::failed;
    Message message;
    Error error;
};

// Receives one packet and decodes it. Oversize and malformed packets are
// consumed, so the caller may go on reading or close the connection.
Received receiveMessage(int fd);

// Bytes of one packet, for tests that play a hostile peer.
Status sendRaw(int fd, const std::uint8_t* bytes, std::size_t size);

// A listening socket bound to `path`. The folder holding the path is made
// when missing (mode 0755) and must then be a real folder owned by this
// process's user (root for the daemon) and writable by nobody else;
// otherwise the call fails rather than bind somewhere another user controls.
// A stale socket at `path` is replaced; any other file there is an error.
// The socket file gets `mode`; who may talk is decided per peer
// (peerCredentials), not by the file mode.
struct ListenOptions {
    mode_t mode = 0666;
    int backlog = 16;
    bool nonBlocking = true;
};
Result<int> listenOnPath(const std::string& path, const ListenOptions& options = {});

// systemd socket activation: when LISTEN_PID is this process and LISTEN_FDS
// is at least 1, takes fd 3, checks that it is a listening AF_UNIX
// SOCK_SEQPACKET socket, marks it close-on-exec and non-blocking, and clears
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the environment.
// nullopt: not activated. Error: activated with an unusable socket.
Result<std::optional<int>> takeActivatedSocket();

// Accepts one pending connection (close-on-exec, non-blocking). EAGAIN when
// none is pending.
Result<int> acceptConnection(int listenFd);

// Connects to the daemon's socket at `path` (close-on-exec, non-blocking).
// A listener that does not accept with its backlog full makes connect wait;
// that wait ends at `limit` with ETIMEDOUT (any local user can fill the
// backlog of a world-writable socket). A `cancel` that becomes true ends
// that wait early with ECANCELED.
Result<int> connectToPath(const std::string& path, std::chrono::milliseconds limit,
                          const std::atomic<bool>* cancel = nullptr);

// The peer as the kernel recorded it at connect time (SO_PEERCRED), and its
// supplementary groups (SO_PEERGROUPS).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
Result<PeerCredentials> peerCredentials(int fd);

} // namespace sonvale::ipc
