#ifndef KV_NETCON_TAPOFFLOAD_HPP
#define KV_NETCON_TAPOFFLOAD_HPP

#include <cstddef>
#include <cstdint>

namespace kv {

// A device opened with the virtio-net header hands over, before each
// frame, this header (host byte order, as the kernel's legacy form is).
// With offloads on, a frame may be one large TCP segment (gsoType TCP) to
// be cut at gsoSize bytes of payload, or may still lack its transport
// checksum (flags NEEDS_CSUM: the kernel summed the pseudo-header into the
// field at csumStart + csumOffset, the rest is ours).
constexpr size_t VNET_HEADER_BYTES = 10;
constexpr uint8_t VNET_FLAG_NEEDS_CSUM = 1;
constexpr uint8_t VNET_GSO_NONE = 0;
constexpr uint8_t VNET_GSO_TCPV4 = 1;
constexpr uint8_t VNET_GSO_TCPV6 = 4;
constexpr uint8_t VNET_GSO_ECN = 0x80;

// One finished Ethernet frame; valid only during the call.
using OffloadEmit = void (*)(void* arg, const uint8_t* frame, size_t len);

// Turns one read from the device (header and frame) into the frames the
// network carries: a plain frame as it is, one lacking its checksum with
// the checksum completed (in place), a large TCP segment as segments of at
// most gsoSize payload bytes each, with their own IPv4 or IPv6 lengths,
// IPv4 identification and checksum, TCP sequence number and checksum, FIN
// and PSH on the last piece only and CWR on the first only. scratch holds
// one piece being built (headers and gsoSize bytes).
//
// Returns the number of frames emitted; 0, with nothing emitted, for a
// header or frame that does not describe what it claims (a segment that is
// not TCP over IPv4 or IPv6 without options beyond the TCP header's, a
// checksum position outside the frame, a piece larger than scratch).
size_t unoffloadFrame(uint8_t* read, size_t len, uint8_t* scratch, size_t scratchSize, OffloadEmit emit,
                      void* arg);

// The Internet checksum's one's-complement sum of data added to sum,
// not yet folded or inverted.
uint32_t internetSum(const uint8_t* data, size_t len, uint32_t sum);
// Folds a sum into 16 bits and inverts it: the value a checksum field holds.
uint16_t finishInternetSum(uint32_t sum);

}  // namespace kv

#endif
