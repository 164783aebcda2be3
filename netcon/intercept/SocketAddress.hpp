// Addresses as the program passes them in and gets them back (AF_INET, or
// AF_INET6 with IPv4-mapped addresses for IPv4 peers of an AF_INET6
// socket), and as the port carries them (NetconRpcAddress).
#ifndef KV_NETCON_INTERCEPT_SOCKETADDRESS_HPP
#define KV_NETCON_INTERCEPT_SOCKETADDRESS_HPP

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "netcon/NetconRpcProtocol.h"

namespace kvi {

struct InterceptConfig;

// addr in the port's form: AF_INET for IPv4 and IPv4-mapped addresses,
// AF_INET6 for the rest, including the IPv6 wildcard. False for other
// families and for lengths shorter than the family's address.
bool toPortAddress(const struct sockaddr* addr, socklen_t len, NetconRpcAddress& out);

// Writes a as a socket of `family` reports it, truncated to *len as the
// kernel does, and sets *len to the full size. AF_UNSPEC is the wildcard.
void toProgramAddress(int family, const NetconRpcAddress& a, struct sockaddr* out, socklen_t* len);

// The IPv4 address (host order) and port, in the port's form.
NetconRpcAddress ipv4Address(uint32_t address, uint16_t portBe);
// The IPv4 address in host order; a must be AF_INET.
uint32_t ipv4Of(const NetconRpcAddress& a);

// AF_UNSPEC, or an all-zero address of either family.
bool isWildcard(const NetconRpcAddress& a);

// Whether the network routes a (IPv4 or IPv6) and whether it is this
// node's own address there.
bool routesToNetwork(const InterceptConfig& cfg, const NetconRpcAddress& a);
bool isOwnAddress(const InterceptConfig& cfg, const NetconRpcAddress& a);
// This node's first address on the network in a's family, with a's port;
// a itself when there is none.
NetconRpcAddress withOwnAddress(const InterceptConfig& cfg, const NetconRpcAddress& a);

// The limited broadcast address or a subnet's broadcast address on the
// network (IPv4 only: IPv6 has none).
bool isBroadcast(const InterceptConfig& cfg, const NetconRpcAddress& a);

// Text of a for trace lines: "a.b.c.d:port" or "[v6]:port".
void formatAddress(const NetconRpcAddress& a, char* out, size_t size);

}  // namespace kvi

#endif
