// Internal to the client library: one request and its reply on an RPC
// connection. Only libc, as everywhere in the library.
#ifndef KV_NETCON_CLIENT_KVNC_REQUEST_H
#define KV_NETCON_CLIENT_KVNC_REQUEST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/client/kvnc_wait.h"

namespace kvnc {

void fillHeader(NetconRpcHeader* h, int8_t command);
// The whole request in one send, else -1 (EIO when cut short).
int sendRequest(int rpc_fd, const void* msg, size_t size);
// Exactly size bytes before the deadline; ECONNRESET when the port closes.
int recvExact(int fd, void* buf, size_t size, const Deadline& deadline);
// A return value, -1 with its errno when negative.
int recvRetval(int rpc_fd, const Deadline& deadline);
// A passed descriptor, or -1 with the errno of the failure announced.
int recvDescriptor(int rpc_fd, const Deadline& deadline);
// fd announced to the port with RPC_MAP under its own number; closed when
// that fails.
int mapped(int rpc_fd, int fd);
// kvnc_rpc_accept, also giving the name the connection was mapped under.
int acceptNamed(int rpc_fd, int listen_fd, int timeout_ms, int32_t* name);
// RPC_NAMES for the socket the port knows as `name`: its local and peer
// addresses (either may be null), or -1 with the errno the port gave.
int names(int rpc_fd, int32_t name, NetconRpcAddress* local, NetconRpcAddress* peer, const Deadline& deadline);


// ---- addresses of either family (kvnc_addresses.cpp) ----

// `addr` of `len` bytes in the RPC's form: AF_INET or AF_INET6 (AF_UNSPEC
// with allow_unspec). -1 with EINVAL (too short) or EAFNOSUPPORT.
int toRpcAddress(const struct sockaddr* addr, socklen_t len, bool allow_unspec, NetconRpcAddress* out);
// The RPC form as a socket address for a socket of `family` (an IPv4
// address on an AF_INET6 socket is IPv4-mapped); its length, 0 for none.
socklen_t fromRpcAddress(const NetconRpcAddress& a, int family, struct sockaddr_storage* out);
// Copies an address into a caller's buffer as getsockname does: cut to
// *len, *len set to the whole length.
void giveAddress(const struct sockaddr_storage& a, socklen_t size, struct sockaddr* out, socklen_t* len);
// RPC_SOCKET_EX: a new socket's descriptor, already mapped.
int socketEx(int rpc_fd, int family, int type, const Deadline& deadline);
// RPC_BIND_EX or RPC_CONNECT_EX for the newest socket on rpc_fd: the
// return value (a bind's port), or -1 with its errno.
int addressEx(int rpc_fd, int8_t command, int fd, const NetconRpcAddress& a, const Deadline& deadline);

}  // namespace kvnc

#endif
