/*
 * Client side of a network's local RPC: lets a program open TCP connections
 * and listen on the virtual network that a running service has joined, with
 * ordinary file descriptors. Usable from C and C++; needs only libc and
 * pthreads, so an intercept library may link it too.
 *
 * Every function returns -1 and sets errno on failure; errno is a real value
 * (ECONNREFUSED, ETIMEDOUT, ENOENT when no port serves the network, ...).
 * A descriptor returned here is one end of a Unix socketpair whose other end
 * the port feeds from its stack: read(), write() and poll() work on it as on
 * a TCP socket; end of stream means the peer closed. The port cannot tell a
 * shutdown(SHUT_WR) from a close: either ends the connection both ways.
 *
 * Timeouts are in milliseconds; a negative value waits without limit. A
 * timeout gives ETIMEDOUT.
 *
 * Thread safety: every function may be called from any thread. One thread
 * at a time accepts on a given listener.
 */
#ifndef KV_NETCON_CLIENT_KVNC_CLIENT_H
#define KV_NETCON_CLIENT_KVNC_CLIENT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sockets ---------------------------------------------------------- */

/* A TCP connection to `to` (AF_INET) over network `network_id`. */
int kvnc_connect(uint64_t network_id, const struct sockaddr_in* to, int timeout_ms);

/* A listener on `port` of this node's address on the network. Becomes
 * readable when a connection waits to be accepted. */
int kvnc_listen(uint64_t network_id, uint16_t port, int backlog);

/* The next connection on a listener from kvnc_listen. */
int kvnc_accept(int listen_fd, int timeout_ms);

/* Closes a descriptor from this library with what it holds in the port
 * (a connection's or listener's RPC connection). close() alone also ends
 * the stream, but keeps the RPC connection until the process ends. */
int kvnc_close(int fd);

/* ---- Either family, and datagrams -------------------------------------
 * `addr` is a struct sockaddr_in or sockaddr_in6 of `len` bytes. */

/* A TCP connection to `to` (IPv4 or IPv6) over network `network_id`. */
int kvnc_connect_addr(uint64_t network_id, const struct sockaddr* to, socklen_t len, int timeout_ms);

/* A UDP socket on network `network_id` of `family`, bound to `at` (its
 * port; address any or one of this node's), or to a port the stack picks
 * when `at` is null. The descriptor carries one datagram per message, each
 * led by its address (NETCON_DATAGRAM_HEADER_SIZE bytes); send and receive
 * them with the two calls below. */
int kvnc_udp_open(uint64_t network_id, int family, const struct sockaddr* at, socklen_t len);

/* One datagram to `to` (null: the peer set with kvnc_udp_connect). Gives
 * EMSGSIZE past NETCON_DATAGRAM_PAYLOAD_MAX, EAGAIN as a non-blocking
 * socket would. */
ssize_t kvnc_udp_sendto(int fd, const void* buf, size_t len, const struct sockaddr* to, socklen_t tolen);

/* The next datagram, its source in `from` when not null; cut to `len` as
 * recvfrom cuts (the rest is dropped). */
ssize_t kvnc_udp_recvfrom(int fd, void* buf, size_t len, struct sockaddr* from, socklen_t* fromlen, int timeout_ms);

/* Sets the peer of a UDP socket: kvnc_udp_sendto with null goes to it, and
 * only its datagrams arrive. AF_UNSPEC clears it. */
int kvnc_udp_connect(int fd, const struct sockaddr* to, socklen_t len);

/* The local (and, when `peer` is not null, the peer) address of a
 * descriptor from this library. Also how a stream ended, once a read gave
 * its end: -1 with ECONNRESET when the peer reset the connection, with
 * ETIMEDOUT when the port's stack gave up on it (or the port did not
 * answer); a stream the peer closed still has its names, or EBADF once
 * the port has let it go. */
int kvnc_names(int fd, struct sockaddr* local, socklen_t* local_len, struct sockaddr* peer, socklen_t* peer_len);

/* ---- The RPC, one request at a time ------------------------------------
 * For callers that manage RPC connections themselves (an intercept
 * library). An RPC connection carries the requests of the socket most
 * recently made through it; replies come back on it in request order. */

/* Writes the RPC path of a network into buf (NETCON_RPC_PATH_MAX bytes
 * suffice for the shared path; 108 for any). Under the query tool's
 * launcher, the path it was given for its network; else the shared path.
 * Returns the length, or -1 with ENAMETOOLONG. */
int kvnc_rpc_path(uint64_t network_id, char* buf, size_t size);

/* A new RPC connection to the port listening at `path`. */
int kvnc_rpc_open(const char* path);

/* RPC_SOCKET: a new TCP socket's descriptor, already announced to the port
 * with RPC_MAP. */
int kvnc_rpc_socket(int rpc_fd, int timeout_ms);

/* RPC_MAP: tells the port the number under which this process holds `fd`. */
int kvnc_rpc_map(int rpc_fd, int fd);

/* RPC_CONNECT for the socket last made on rpc_fd; waits for the outcome. */
int kvnc_rpc_connect(int rpc_fd, int fd, const struct sockaddr_in* to, int timeout_ms);

/* RPC_BIND of `fd` to the port of `at` (the port binds its own address). */
int kvnc_rpc_bind(int rpc_fd, int fd, const struct sockaddr_in* at, int timeout_ms);

/* RPC_LISTEN of `fd`. */
int kvnc_rpc_listen(int rpc_fd, int fd, int backlog, int timeout_ms);

/* The next return value on rpc_fd: for a reply still owed, such as that of
 * an RPC_CONNECT whose wait timed out (timeout 0 only looks). Negative
 * replies give -1 with their errno (EIO when the port sent none). */
int kvnc_rpc_retval(int rpc_fd, int timeout_ms);

/* RPC_MAP_REQ: 1 when the port knows `fd` on this RPC connection, else 0. */
int kvnc_rpc_map_request(int rpc_fd, int fd, int timeout_ms);

/* Waits for the signal byte on a listening descriptor, then takes the new
 * connection's descriptor from the listener's RPC connection and maps it
 * under a name of its own (never a descriptor number, never one another
 * accepted connection had in this process or in those forked after its
 * first kvnc_rpc_listen). */
int kvnc_rpc_accept(int rpc_fd, int listen_fd, int timeout_ms);

/* The same, giving the name the connection was mapped under (for
 * kvnc_rpc_names) in *name. */
int kvnc_rpc_accept_named(int rpc_fd, int listen_fd, int timeout_ms, int32_t* name);

/* Either family, and datagrams, one request at a time (NetconRpcAddress is
 * in netcon/NetconRpcProtocol.h). */
struct NetconRpcAddress;

/* RPC_SOCKET_EX: a new socket of `family` (AF_INET, AF_INET6) and `type`
 * (SOCK_STREAM, SOCK_DGRAM), already announced with RPC_MAP. */
int kvnc_rpc_socket_ex(int rpc_fd, int family, int type, int timeout_ms);

/* RPC_CONNECT_EX for the socket last made on rpc_fd. */
int kvnc_rpc_connect_ex(int rpc_fd, int fd, const struct NetconRpcAddress* to, int timeout_ms);

/* RPC_BIND_EX: the bound port number (host order), or -1. */
int kvnc_rpc_bind_ex(int rpc_fd, int fd, const struct NetconRpcAddress* at, int timeout_ms);

/* RPC_NAMES: the local and peer names of the socket mapped as `name`; for
 * a connection reset or timed out lately, -1 with ECONNRESET or ETIMEDOUT. */
int kvnc_rpc_names(int rpc_fd, int32_t name, struct NetconRpcAddress* local, struct NetconRpcAddress* peer,
                   int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KV_NETCON_CLIENT_KVNC_CLIENT_H */
