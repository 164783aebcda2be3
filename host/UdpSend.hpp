#ifndef KV_HOST_UDPSEND_HPP
#define KV_HOST_UDPSEND_HPP

#include "core/InetAddress.hpp"

namespace kv {

// One datagram on a UDP socket; ttl 0 keeps the socket's default. The TTL
// travels with the datagram (ancillary data), so senders on several
// threads share the socket without a lock. True when the whole datagram was
// handed to the kernel.
bool sendUdp(int fd, const InetAddress& to, const void* data, unsigned len, unsigned ttl);

}  // namespace kv

#endif
