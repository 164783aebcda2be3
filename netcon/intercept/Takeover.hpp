// Steps shared by the replaced calls: telling a kernel TCP socket, moving a
// port's descriptor onto the program's number, and learning how a connect
// ended.
#ifndef KV_NETCON_INTERCEPT_TAKEOVER_HPP
#define KV_NETCON_INTERCEPT_TAKEOVER_HPP

#include "netcon/intercept/VirtualSocket.hpp"

namespace kvi {

// True when fd is a kernel TCP or UDP socket over IPv4 or IPv6; its
// family in *family, SOCK_STREAM or SOCK_DGRAM in *type.
bool isKernelInet(int fd, int* family, int* type);

// True when fd is a kernel UDP socket the kernel has not bound to a port
// yet (no bind, no send), or only bound to the wildcard address and a port
// of its choosing, as clients do before they connect; its family in
// *family. Such a socket may still be taken over; one already talking to
// the kernel stays the kernel's.
bool isUnboundKernelUdp(int fd, int* family);

// A UDP socket the kernel bound to the wildcard and port 0 at the
// program's bind; forgotten when its number is closed or reused.
// Async-signal-safe.
void noteClientBind(int fd);
void forgetClientBind(int fd);

// A new RPC connection and port socket for s (its family and type set):
// the IPv4-only requests for an IPv4 stream socket unless extended, the
// requests naming family and type otherwise. The port's descriptor, or -1
// with errno.
int openPortSocket(VirtualSocket& s, bool extended);

// Puts the port's descriptor portFd in the place of the program's fd,
// keeping fd's close-on-exec and non-blocking settings, and closes portFd.
// The options a program sets before connecting or binding are carried into
// the record s. Returns 0, or -1 with errno.
int moveOnto(int portFd, int fd, VirtualSocket& s);

// The record of fd if fd still is the socket it describes; a stale record
// is dropped. errno is kept.
SocketRef liveSocket(int fd);

// True when fd is the open file s describes. Async-signal-safe; errno kept.
bool isSameFile(int fd, const VirtualSocket& s);

// Records which open file fd is, for liveSocket.
void noteIdentity(int fd, VirtualSocket& s);

// For a socket whose connect is in progress: waits up to timeoutMs for the
// port's answer and records it (CONNECTED, or FAILED with pendingError).
// A wait that runs out while the answer is still owed fails the connect
// with ETIMEDOUT only when giveUp is set.
void settleConnect(VirtualSocket& s, int timeoutMs, bool giveUp);

// One line on standard error when tracing is on.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvi

#endif
