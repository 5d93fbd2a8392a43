// SOCK_SEQPACKET helpers for the daemon channel. Peers are local processes
// of any user, so everything read is treated as hostile: packets are read
// into a fixed buffer of kMaxMessageBytes, a larger one is seen as truncated
// and dropped, and ancillary data (passed descriptors) is never accepted:
// without a control buffer the kernel closes any descriptor sent along.
#include "platform/IpcSocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sonvale::ipc {

namespace {

// Takes the error number as an argument because cleanup calls such as close() may overwrite errno;
// callers with cleanup to do save it first.
Error sysError(int errnum, const std::string& what)
{
    return Error{errnum, what + ": " + std::strerror(errnum)};
}

// Refuses a path that would not fit with its closing NUL: sun_path has 108 bytes on Linux, so 107
// characters is the longest. The zeroed struct supplies that NUL. A NUL inside the path would cut
// the name short, or select the abstract namespace if it came first.
bool fillAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The folder must be ours alone: a folder another user can write to would
// let them swap the socket for their own.
Status checkFolder(const std::string& dir)
{
    // An existing entry is no error here, whatever it is; the checks below judge it. Only the last
    // folder of the path is made, so its parent must exist.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return sysError(errno, "cannot make " + dir);
    struct stat st{};
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test instead
    // of being judged by its target.
    if (::lstat(dir.c_str(), &st) != 0)
        return sysError(errno, "cannot inspect " + dir);
    if (!S_ISDIR(st.st_mode))
        return Error{ENOTDIR, dir + " is not a folder"};
    if (st.st_uid != ::geteuid())
        return Error{EPERM, dir + " is owned by uid " + std::to_string(st.st_uid) + ", not " +
                                std::to_string(::geteuid())};
    // Mode 0755 passes; 0775 has the group write bit set and is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Error{EPERM, dir + " is writable by other users"};
    return Ok{};
}

// Whether someone listens on the socket at `path`, without ever blocking:
// a full backlog (EAGAIN) still means a live listener.
bool someoneListens(const sockaddr_un& addr)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // errno is read before close() can change it. A socket file without a listener gives
    // ECONNREFUSED and counts as not live. When the connect succeeds, the listener sees a
    // connection that closes at once.
    const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return live;
}

// Returns -1 on failure, which equals none of the values takeActivatedSocket compares with, so a
// closed descriptor or one that is no socket fails the same test as a socket of the wrong kind.
int socketInt(int fd, int option)
{
    int v = -1;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0)
        return -1;
    return v;
}

} // namespace

Status sendMessage(int fd, const Message& message)
{
    // Encoding comes first, so a message that is too long or has a bad key fails before anything
    // reaches the socket.
    auto bytes = encode(message);
    if (!bytes)
        return bytes.error();
    return sendRaw(fd, bytes->data(), bytes->size());
}

Status sendRaw(int fd, const std::uint8_t* bytes, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return sysError(errno, "send");
        if (static_cast<std::size_t>(n) != size)
            return Error{EMSGSIZE, "send: short packet"};
        return Ok{};
    }
}

Received receiveMessage(int fd)
{
    Received out;
    // Left uninitialised; only the `n` bytes received are passed to decode.
    std::uint8_t buffer[kMaxMessageBytes];
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);

    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            out.kind = Received::Kind::wouldBlock;
            return out;
        }
        out.kind = Received::Kind::failed;
        out.error = sysError(errno, "recv");
        return out;
    }
    // An empty packet is never sent by us; it reads like the end of the
    // connection and is treated as one.
    if (n == 0) {
        out.kind = Received::Kind::closed;
        return out;
    }
    // A packet of 20000 bytes also returns a full buffer, so only this flag tells it from one of
    // exactly 16384. The kernel drops the rest of the packet, and the next call starts at the next
    // one.
    if (msg.msg_flags & MSG_TRUNC) {
        out.kind = Received::Kind::oversize;
        out.error = Error{EMSGSIZE, "packet longer than 16384 bytes"};
        return out;
    }
    auto decoded = decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    if (!decoded) {
        out.kind = Received::Kind::malformed;
        out.error = decoded.error();
        return out;
    }
    out.kind = Received::Kind::message;
    out.message = std::move(*decoded);
    return out;
}

Result<int> listenOnPath(const std::string& path, const ListenOptions& options)
{
    sockaddr_un addr;
    if (!fillAddress(path, addr))
        return Error{ENAMETOOLONG, "socket path empty or too long: " + path};
    // "/a/b.sock" gives the folder "/a". "/b.sock" is refused because its folder would be the
    // root, and so is a bare file name.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return Error{EINVAL, "socket path needs a folder of its own: " + path};
    if (auto folder = checkFolder(path.substr(0, slash)); !folder)
        return folder.error();

    // This follows the folder check on purpose: once no other user can write to the folder, none
    // can replace the entry between this look, the unlink and the bind. If lstat fails, bind
    // reports any real problem.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return Error{EEXIST, path + " exists and is not a socket"};
        // A socket someone still listens on is theirs; only a stale one goes.
        if (someoneListens(addr))
            return Error{EADDRINUSE, "another process listens on " + path};
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return sysError(errno, "cannot remove stale " + path);
    }

    const int type = SOCK_SEQPACKET | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0);
    const int fd = ::socket(AF_UNIX, type, 0);
    if (fd < 0)
        return sysError(errno, "socket");
    // When bind fails the file at `path` is not ours, so only the descriptor is closed. Once bind
    // has succeeded, a later failure must remove the file too.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        return sysError(e, "bind " + path);
    }
    // bind creates the file with a mode narrowed by the umask, so chmod sets the exact one. It
    // comes before listen because connections are refused until then, and nobody gets in under the
    // earlier mode.
    if (::chmod(path.c_str(), options.mode) != 0 || ::listen(fd, options.backlog) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return sysError(e, "listen " + path);
    }
    return fd;
}

Result<std::optional<int>> takeActivatedSocket()
{
    constexpr int kFirstFd = 3; // SD_LISTEN_FDS_START
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    if (!pidText || !fdsText)
        return std::optional<int>{};
    char* end = nullptr;
    errno = 0;
    // The whole text must be a number: `end == pidText` catches an empty string and `*end` catches
    // trailing characters, as in "12x".
    const long pid = std::strtol(pidText, &end, 10);
    if (errno != 0 || end == pidText || *end != '\0' || pid != ::getpid())
        return std::optional<int>{}; // meant for another process
    end = nullptr;
    const long count = std::strtol(fdsText, &end, 10);
    if (end == fdsText || *end != '\0' || count < 1)
        return std::optional<int>{};

    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");

    // The variables are already cleared here, so a second call returns nullopt even if fd 3 proves
    // unusable now. Only fd 3 is taken, however large the count.
    const int fd = kFirstFd;
    if (socketInt(fd, SO_DOMAIN) != AF_UNIX || socketInt(fd, SO_TYPE) != SOCK_SEQPACKET ||
        socketInt(fd, SO_ACCEPTCONN) != 1)
        return Error{EINVAL, "LISTEN_FDS: fd 3 is not a listening AF_UNIX SOCK_SEQPACKET socket"};
    // Both flag words are read first and written back with one bit added, so flags already set on
    // the inherited descriptor survive.
    const int fdFlags = ::fcntl(fd, F_GETFD);
    const int flFlags = ::fcntl(fd, F_GETFL);
    if (fdFlags < 0 || flFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) != 0)
        return sysError(errno, "LISTEN_FDS: fd 3");
    return std::optional<int>{fd};
}

// Retries only when a signal interrupts the call. EAGAIN comes back as an error, so a caller that
// drains the queue must take it as the end. The caller owns the returned descriptor.
Result<int> acceptConnection(int listenFd)
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
            return fd;
        if (errno == EINTR)
            continue;
        return sysError(errno, "accept");
    }
}

Result<int> connectToPath(const std::string& path, std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
{
    sockaddr_un addr;
    if (!fillAddress(path, addr))
        return Error{ENAMETOOLONG, "socket path empty or too long: " + path};
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return sysError(errno, "socket");
    // A Unix socket never connects in the background: a full backlog fails
    // with EAGAIN, so the wait is a retry in short slices until the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The attempt comes before the time and cancel checks, so even a limit of zero tries once.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        const int e = errno;
        // Errors such as ENOENT or ECONNREFUSED end the call at once, without waiting for the
        // limit.
        if (e != EINTR && e != EAGAIN) {
            ::close(fd);
            return sysError(e, "connect " + path);
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            ::close(fd);
            return Error{ETIMEDOUT, "connect " + path + ": listener not accepting"};
        }
        if (cancel != nullptr && cancel->load()) {
            ::close(fd);
            return Error{ECANCELED, "connect " + path + ": cancelled"};
        }
        if (e == EAGAIN) {
            // poll without descriptors serves as a sleep of at most 5 ms, which also bounds how
            // late `cancel` is noticed. Rounding up matters: with 0.3 ms left, rounding down would
            // give 0 and a busy loop. After EINTR the retry is immediate.
            const auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5));
            ::poll(nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        }
    }
}

Result<PeerCredentials> peerCredentials(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return sysError(errno, "SO_PEERCRED");
    PeerCredentials out;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;

    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // `bytes` carries the buffer size in and the list's size out; on ERANGE the kernel stores
        // the size it needs. For 40 groups the first call offers 128 bytes and learns 160, the
        // list grows to 41 places, and the second call succeeds and trims it to 40.
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            out.groups = std::move(groups);
            return out;
        }
        if (errno != ERANGE)
            return sysError(errno, "SO_PEERGROUPS");
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    return Error{ERANGE, "SO_PEERGROUPS: group list keeps growing"};
}

} // namespace sonvale::ipc
