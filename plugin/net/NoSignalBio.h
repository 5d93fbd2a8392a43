#pragma once
// An OpenSSL BIO over a connected non-blocking socket that sends with
// MSG_NOSIGNAL. OpenSSL's own socket BIO writes with write(), so a peer that
// resets the connection would raise SIGPIPE and kill the host; we never change
// the process's signal dispositions, so every send must say it instead.
// The BIO does not own the socket. It reports end of data (BIO_eof) once recv
// returned 0, which lets a TLS session treat a close without close_notify as
// the end of data.
// Thread: the one thread that drives the TLS session.
#include <openssl/bio.h>

namespace sonvale::net {

// A new BIO for `fd`, or null when OpenSSL cannot make one.
BIO* newNoSignalSocketBio(int fd);

} // namespace sonvale::net
