// UDP sockets through the port. The program's descriptor is one end of a
// SOCK_SEQPACKET socketpair whose messages are whole datagrams, each led by
// its address (NetconRpcAddress): the destination on the way out (AF_UNSPEC
// for the connected peer), the source on the way in. The data calls add and
// strip that address; poll, select and epoll work on the descriptor as it
// is, one message being one datagram.
//
// Which UDP sockets are taken over: one bound to this node's address on the
// network (or to the wildcard, when the setting says so), and one the
// kernel has not bound yet (no bind, nothing sent; or bound only to the
// wildcard and port 0, as clients do first) that connects or sends to an
// address on the network. Taking over a socket the kernel has bound
// would move its port and drop what it has queued, so such a socket stays
// the kernel's, and a socket taken over reaches only the network.
#ifndef KV_NETCON_INTERCEPT_DATAGRAMSOCKETS_HPP
#define KV_NETCON_INTERCEPT_DATAGRAMSOCKETS_HPP

#include <sys/socket.h>
#include <sys/types.h>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/intercept/VirtualSocket.hpp"

namespace kvi {

struct InterceptConfig;

// The wildcard address of a family (for AF_INET6: both families).
NetconRpcAddress anyAddress(int family);

// A bind to `at` goes through the port: this node's address, or the
// wildcard when the setting says so.
bool wantsBind(const InterceptConfig& cfg, const NetconRpcAddress& at);

// Takes over the kernel UDP socket fd (of `family`), bound through the port
// at `at` (port 0: the stack picks one); the record, put in the table, or
// none with errno.
SocketRef adoptDatagram(int fd, int family, const NetconRpcAddress& at);

// connect() on a datagram socket taken over: sets its peer, or clears it
// for AF_UNSPEC. 0, or -1 with errno.
int connectDatagram(const SocketRef& s, const struct sockaddr* addr, socklen_t len);

// What the data calls need to know of a datagram socket.
struct DatagramEnd {
    int family;      // the program's socket family
    bool connected;  // has a peer: a send may name no address
    int peerFamily;  // the peer's family (AF_INET, AF_INET6) when connected
    // IPV6_RECVPKTINFO is on: each datagram comes with the address it was
    // sent to, from an IPv4 peer (IPv4-mapped) or an IPv6 one: the bound
    // address, or for the wildcard this node's own. (The port says only
    // where a datagram came from; a socket bound to one address, as
    // servers that ask for this are, is told exactly.)
    bool wantsDestination = false;
    NetconRpcAddress sentTo4 {};
    NetconRpcAddress sentTo6 {};
};

// The port's stack holds a packet in at most 65,535 bytes: an IPv6
// datagram carries at most this much, IPv4 NETCON_DATAGRAM_PAYLOAD_MAX.
constexpr size_t STACK_IPV6_PAYLOAD_MAX = 65535 - 40 - 8;

// One datagram from msg (its name, or the peer) onto the port's descriptor
// fd, with the errors a kernel UDP socket gives: EDESTADDRREQ, EMSGSIZE past
// NETCON_DATAGRAM_PAYLOAD_MAX (STACK_IPV6_PAYLOAD_MAX to IPv6), EACCES to a broadcast address without
// SO_BROADCAST, ENETUNREACH off the network, EAGAIN when full and not
// waiting. The payload's size, or -1 with errno.
ssize_t sendDatagram(const InterceptConfig& cfg, int fd, const DatagramEnd& end, const struct msghdr* msg,
                     int flags);

// The next datagram from fd into msg: its source in msg_name (cut to
// msg_namelen, which is set to the full size), its payload cut to the
// buffers with MSG_TRUNC in msg_flags; MSG_PEEK, MSG_DONTWAIT and MSG_TRUNC
// as a kernel UDP socket takes them. The payload's size (with MSG_TRUNC: the
// whole datagram's), or -1 with errno; ENETDOWN once the port has ended the
// socket. With end.wantsDestination, an IPV6_PKTINFO in msg_control where
// it fits (MSG_CTRUNC where not).
ssize_t recvDatagram(int fd, const DatagramEnd& end, struct msghdr* msg, int flags);

}  // namespace kvi

#endif
