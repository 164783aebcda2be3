// How a TCP stream through the port ended. The data descriptor shows only
// an end of stream, whether the peer closed or reset the connection; at
// that end the program's read asks the port once, so that a reset reads as
// ECONNRESET (a connection the stack gave up on as ETIMEDOUT), then 0, as
// from a kernel.
#ifndef KV_NETCON_INTERCEPT_STREAMENDS_HPP
#define KV_NETCON_INTERCEPT_STREAMENDS_HPP

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace kvi {

// The result of a read-type call of the C library on fd that asked for
// bytes (wanted): unchanged, except an end of stream (0) on a TCP socket
// the library took over whose connection the port says was reset or timed
// out, which becomes -1 with that errno, once per socket.
ssize_t streamRead(int fd, ssize_t got, bool wanted);

// True when the vector asks for at least one byte.
bool wantsBytes(const struct iovec* iov, size_t count);

}  // namespace kvi

#endif
