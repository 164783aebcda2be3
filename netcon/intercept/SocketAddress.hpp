// IPv4 addresses as the program passes them in and gets them back: plain
// AF_INET, or IPv4-mapped AF_INET6 for sockets made with AF_INET6.
#ifndef KV_NETCON_INTERCEPT_SOCKETADDRESS_HPP
#define KV_NETCON_INTERCEPT_SOCKETADDRESS_HPP

#include <netinet/in.h>
#include <sys/socket.h>

namespace kvi {

// The IPv4 address and port of addr; the IPv6 wildcard counts as the IPv4
// one. False for anything else (other families, real IPv6, short lengths).
bool toIpv4(const struct sockaddr* addr, socklen_t len, struct sockaddr_in& out);

// Writes a in the given family, truncated to *len as the kernel does, and
// sets *len to the full size. The IPv4 wildcard is written as the IPv6 one.
void fromIpv4(int family, const struct sockaddr_in& a, struct sockaddr* out, socklen_t* len);

}  // namespace kvi

#endif
