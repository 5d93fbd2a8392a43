/*
 * Carries a TLS session's bytes over a plain descriptor through send and recv, wrapped as an
 * OpenSSL BIO. The method table is built on first use and shared; BIO_new then runs socketCreate,
 * which attaches a SocketState, and newNoSignalSocketBio fills in the descriptor afterwards. The
 * read callback records end of data in that state, and the ctrl callback hands it back when
 * OpenSSL asks.
 */
#include "plugin/net/NoSignalBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace sonvale::net {

namespace {

struct SocketState {
    int fd = -1;
    bool eof = false;
};

SocketState* stateOf(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

int socketWrite(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(stateOf(bio)->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        // The retry flag is what makes SSL_get_error answer WANT_WRITE instead of a fatal error,
        // so the caller can poll and try again.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

int socketRead(BIO* bio, char* out, int length)
{
    BIO_clear_retry_flags(bio);
    SocketState* state = stateOf(bio);
    for (;;) {
        const ssize_t n = ::recv(state->fd, out, static_cast<std::size_t>(length), 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            // Without this flag OpenSSL could not tell an orderly close from a failed read that
            // set no retry flag.
            state->eof = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

long socketCtrl(BIO* bio, int command, long, void*)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // nothing is buffered here
    case BIO_CTRL_EOF:
        return stateOf(bio)->eof ? 1 : 0;
    default:
        return 0;
    }
}

int socketCreate(BIO* bio)
{
    BIO_set_data(bio, new SocketState);
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

int socketDestroy(BIO* bio)
{
    // Frees the state alone; the descriptor stays open for its owner to close.
    delete stateOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

// One method table for the module (each BIO points to it); never freed: a
// background request may still run while the module's statics go.
BIO_METHOD* socketMethod()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sonvale nosignal socket");
        if (m == nullptr)
            return m;
        BIO_meth_set_write(m, socketWrite);
        BIO_meth_set_read(m, socketRead);
        BIO_meth_set_ctrl(m, socketCtrl);
        BIO_meth_set_create(m, socketCreate);
        BIO_meth_set_destroy(m, socketDestroy);
        return m;
    }();
    return method;
}

} // namespace

BIO* newNoSignalSocketBio(int fd)
{
    BIO_METHOD* method = socketMethod();
    if (method == nullptr)
        return nullptr;
    BIO* bio = BIO_new(method);
    if (bio != nullptr)
        stateOf(bio)->fd = fd;
    return bio;
}

} // namespace sonvale::net
