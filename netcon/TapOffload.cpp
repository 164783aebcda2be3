/*
 * Takes one read from the device apart into frames ready for the network. unoffloadFrame() decodes
 * the virtio-net header and picks the path: a plain frame goes out from the read buffer itself,
 * its checksum completed there if asked, while a large TCP segment goes to splitTcp(). That
 * function checks every header before its first emit, then builds the pieces one after another in
 * scratch. Each piece overwrites the one before, so the emit callback must be done with the bytes
 * when it returns.
 */
#include "netcon/TapOffload.hpp"

#include <cstring>

namespace kv {

namespace {

constexpr size_t ETH_BYTES = 14;
constexpr unsigned ETHERTYPE_IPV4 = 0x0800;
constexpr unsigned ETHERTYPE_IPV6 = 0x86dd;
constexpr uint8_t PROTO_TCP = 6;
constexpr size_t IPV6_BYTES = 40;
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_CWR = 0x80;

unsigned get16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }
void put16(uint8_t* p, unsigned v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}
// Copied bytewise because the position in the buffer need not be aligned for a uint16_t; no byte
// swap, as the header is in host order.
uint16_t hostField(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The TCP checksum of segment (header and payload) at tcp, over the
// pseudo-header of the IP header at ip.
void setTcpChecksum(const uint8_t* ip, bool v6, uint8_t* tcp, size_t segmentLen) {
    // Only the addresses are summed from the IP header: 32 bytes from offset 8 in IPv6, 8 bytes
    // from offset 12 in IPv4.
    uint32_t sum = v6 ? internetSum(ip + 8, 32, 0) : internetSum(ip + 12, 8, 0);
    sum += PROTO_TCP;
    sum += uint32_t(segmentLen >> 16) + uint32_t(segmentLen & 0xffff);
    // The field lies inside the summed range and still holds the value copied from the large
    // segment, so it must be zero first.
    put16(tcp + 16, 0);
    put16(tcp + 16, finishInternetSum(internetSum(tcp, segmentLen, sum)));
}

size_t splitTcp(uint8_t* frame, size_t len, bool v6, unsigned gsoSize, uint8_t* scratch, size_t scratchSize,
                OffloadEmit emit, void* arg) {
    if (gsoSize == 0 || len < ETH_BYTES) return 0;
    if (get16(frame + 12) != (v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4)) return 0;
    const uint8_t* ip = frame + ETH_BYTES;
    size_t ipLen;
    if (v6) {
        if (len < ETH_BYTES + IPV6_BYTES || (ip[0] >> 4) != 6 || ip[6] != PROTO_TCP) return 0;
        ipLen = IPV6_BYTES;
    } else {
        if (len < ETH_BYTES + 20 || (ip[0] >> 4) != 4 || ip[9] != PROTO_TCP) return 0;
        // The length counts 4-byte words, so 5 means 20 bytes. The mask below covers the
        // more-fragments bit and the fragment offset but not don't-fragment, which may be set.
        ipLen = size_t(ip[0] & 0x0f) * 4;
        // Fragments are never offloaded segments.
        if (ipLen < 20 || (get16(ip + 6) & 0x3fff) != 0) return 0;
    }
    const size_t tcpAt = ETH_BYTES + ipLen;
    if (len < tcpAt + 20) return 0;
    const size_t tcpLen = size_t(frame[tcpAt + 12] >> 4) * 4;
    const size_t headers = tcpAt + tcpLen;
    // Bounds both copies into scratch for every piece, since none takes more than gsoSize payload
    // bytes.
    if (tcpLen < 20 || len < headers || headers + gsoSize > scratchSize) return 0;

    const size_t payload = len - headers;
    // Rounds up: 3000 bytes at gsoSize 1400 make 3 pieces of 1400, 1400 and 200. A segment without
    // payload still makes one.
    const size_t pieces = payload == 0 ? 1 : (payload + gsoSize - 1) / gsoSize;
    const uint32_t seq = get32(frame + tcpAt + 4);
    const unsigned id = v6 ? 0 : get16(ip + 4);
    const uint8_t flags = frame[tcpAt + 13];
    for (size_t i = 0; i < pieces; ++i) {
        const size_t at = i * gsoSize;
        const size_t take = payload - at < gsoSize ? payload - at : gsoSize;
        std::memcpy(scratch, frame, headers);
        std::memcpy(scratch + headers, frame + headers + at, take);
        uint8_t* pip = scratch + ETH_BYTES;
        uint8_t* tcp = scratch + tcpAt;
        if (v6) {
            // The IPv6 length leaves out the fixed IP header; the IPv4 total length below includes
            // its own.
            put16(pip + 4, unsigned(tcpLen + take));
        } else {
            put16(pip + 2, unsigned(ipLen + tcpLen + take));
            put16(pip + 4, (id + i) & 0xffff);
            put16(pip + 10, 0);
            put16(pip + 10, finishInternetSum(internetSum(pip, ipLen, 0)));
        }
        put32(tcp + 4, seq + uint32_t(at));
        uint8_t f = flags;
        // FIN comes after the last payload byte in sequence, so an earlier piece carrying it would
        // end the stream too soon.
        if (i + 1 < pieces) f &= uint8_t(~(TCP_FIN | TCP_PSH));
        if (i > 0) f &= uint8_t(~TCP_CWR);
        tcp[13] = f;
        // Comes last because the sum covers the sequence number and flags just written.
        setTcpChecksum(pip, v6, tcp, tcpLen + take);
        emit(arg, scratch, headers + take);
    }
    return pieces;
}

}  // namespace

// An odd last byte counts as the high half of a word padded with zero, so when sums are chained
// only the last part may have odd length. Folding the carries back in keeps the one's-complement
// value.
uint32_t internetSum(const uint8_t* data, size_t len, uint32_t sum) {
    uint64_t s = sum;
    size_t i = 0;
    for (; i + 1 < len; i += 2) s += get16(data + i);
    if (i < len) s += uint32_t(data[i]) << 8;
    while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
    return uint32_t(s);
}

// Loops because a fold can carry again: 0x1ffff gives 0x10000, then 1, and the result is 0xfffe.
uint16_t finishInternetSum(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

size_t unoffloadFrame(uint8_t* read, size_t len, uint8_t* scratch, size_t scratchSize, OffloadEmit emit,
                      void* arg) {
    if (len < VNET_HEADER_BYTES) return 0;
    const uint8_t flags = read[0];
    const uint8_t gso = read[1];
    const unsigned gsoSize = hostField(read + 4);
    const size_t csumStart = hostField(read + 6);
    const size_t csumOffset = hostField(read + 8);
    uint8_t* frame = read + VNET_HEADER_BYTES;
    const size_t frameLen = len - VNET_HEADER_BYTES;
    // The ECN bit is masked off so that a TCP type carrying it is still cut; on its own, without a
    // type, it is refused.
    switch (gso & uint8_t(~VNET_GSO_ECN)) {
        case VNET_GSO_NONE:
            if (gso & VNET_GSO_ECN) return 0;
            if (flags & VNET_FLAG_NEEDS_CSUM) {
                // Start 34 and offset 16 put the field at bytes 50 and 51, so the frame needs at
                // least 52. Both values come from 16 bits, so the addition cannot wrap.
                if (csumStart >= frameLen || csumStart + csumOffset + 2 > frameLen) return 0;
                // The field holds the pseudo-header's sum, so summing over it
                // completes the checksum.
                uint8_t* field = frame + csumStart + csumOffset;
                put16(field, finishInternetSum(internetSum(frame + csumStart, frameLen - csumStart, 0)));
            }
            emit(arg, frame, frameLen);
            return 1;
        case VNET_GSO_TCPV4:
            // NEEDS_CSUM is not looked at for TCP segments: each piece gets a checksum computed
            // afresh.
            return splitTcp(frame, frameLen, false, gsoSize, scratch, scratchSize, emit, arg);
        case VNET_GSO_TCPV6:
            return splitTcp(frame, frameLen, true, gsoSize, scratch, scratchSize, emit, arg);
        default:
            return 0;  // UDP and anything else were never offered
    }
}

}  // namespace kv
