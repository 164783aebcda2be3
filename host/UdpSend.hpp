#ifndef KV_HOST_UDPSEND_HPP
#define KV_HOST_UDPSEND_HPP

#include <cstddef>

#include "core/InetAddress.hpp"
#include "host/PacketOutputStage.hpp"

namespace kv {

// One datagram on a UDP socket; ttl 0 keeps the socket's default. The TTL
// travels with the datagram (ancillary data), so senders on several
// threads share the socket without a lock. True when the whole datagram was
// handed to the kernel.
bool sendUdp(int fd, const InetAddress& to, const void* data, unsigned len, unsigned ttl);

// Datagrams in order (each with its socket, destination and TTL), as few
// system calls as the runs of one socket allow; one the kernel refuses is
// passed over. Returns how many the kernel took whole. An OutputWriter.
size_t sendUdpBatch(const OutputPacket* datagrams, size_t count);

}  // namespace kv

#endif
