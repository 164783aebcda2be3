#include "netcon/TapCoalesce.hpp"

#include <cstring>

#include "netcon/TapOffload.hpp"

namespace kv {

namespace {

constexpr size_t ETH_BYTES = 14;
// A joined segment stays within what one IP length field describes.
constexpr size_t JOINED_IP_BYTES_MAX = 65000;
constexpr size_t FRAME_BYTES_MAX = ETH_BYTES + JOINED_IP_BYTES_MAX;
constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t PROTO_TCP = 6;

unsigned get16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }
void put16(uint8_t* p, unsigned v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) { return (uint32_t(get16(p)) << 16) | get16(p + 2); }
void putHost16(uint8_t* p, unsigned v) {
    const uint16_t x = uint16_t(v);
    std::memcpy(p, &x, sizeof(x));
}
bool same(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
    return std::memcmp(a + from, b + from, to - from) == 0;
}

// The pseudo-header's sum for a TCP segment of tcpLength bytes.
uint32_t pseudoSum(const uint8_t* ip, bool v6, size_t tcpLength) {
    uint32_t sum = v6 ? internetSum(ip + 8, 32, 0) : internetSum(ip + 12, 8, 0);
    return sum + PROTO_TCP + uint32_t(tcpLength >> 16) + uint32_t(tcpLength & 0xffff);
}

}  // namespace

TcpCoalescer::TcpCoalescer(Write write, void* arg)
    : write_(write), arg_(arg), held_(new uint8_t[VNET_HEADER_BYTES + FRAME_BYTES_MAX]),
      frame_(new uint8_t[VNET_HEADER_BYTES + FRAME_BYTES_MAX]) {
    std::memset(frame_.get(), 0, VNET_HEADER_BYTES);
}

bool TcpCoalescer::parse(const uint8_t* f, size_t len) {
    if (len < ETH_BYTES) return false;
    const uint8_t* ip = f + ETH_BYTES;
    const unsigned etherType = get16(f + 12);
    if (etherType == 0x0800) {
        if (len < ETH_BYTES + 20 || ip[0] != 0x45 || get16(ip + 2) != len - ETH_BYTES ||
            (get16(ip + 6) & 0x3fff) != 0 || ip[9] != PROTO_TCP || finishInternetSum(internetSum(ip, 20, 0)) != 0)
            return false;
        v6_ = false;
        ipLength_ = 20;
    } else if (etherType == 0x86dd) {
        if (len < ETH_BYTES + 40 || (ip[0] >> 4) != 6 || ip[6] != PROTO_TCP || get16(ip + 4) != len - ETH_BYTES - 40)
            return false;
        v6_ = true;
        ipLength_ = 40;
    } else {
        return false;
    }
    const uint8_t* tcp = ip + ipLength_;
    if (len < ETH_BYTES + ipLength_ + 20) return false;
    const size_t tcpHeader = size_t(tcp[12] >> 4) * 4;
    headers_ = ETH_BYTES + ipLength_ + tcpHeader;
    if (tcpHeader < 20 || (tcp[12] & 0x0f) != 0 || headers_ >= len) return false;
    if ((tcp[13] & uint8_t(~TCP_PSH)) != TCP_ACK) return false;
    const size_t tcpLength = len - ETH_BYTES - ipLength_;
    // Joined, the segments' sums are no longer checked by the kernel: a
    // corrupt one goes alone, for the kernel to drop.
    if (finishInternetSum(internetSum(tcp, tcpLength, pseudoSum(ip, v6_, tcpLength))) != 0) return false;
    payload_ = len - headers_;
    seq_ = get32(tcp + 4);
    push_ = (tcp[13] & TCP_PSH) != 0;
    return true;
}

bool TcpCoalescer::extendsHeld(const uint8_t* f, size_t len) const {
    const uint8_t* h = held_.get() + VNET_HEADER_BYTES;
    if (v6_ != heldV6_ || headers_ != heldHeaders_ || seq_ != nextSeq_ || payload_ > segmentSize_ ||
        heldLength_ + payload_ > FRAME_BYTES_MAX || len != headers_ + payload_)
        return false;
    if (!same(f, h, 0, ETH_BYTES)) return false;
    const uint8_t* ip = f + ETH_BYTES;
    const uint8_t* hip = h + ETH_BYTES;
    if (v6_) {
        if (!same(ip, hip, 0, 4) || !same(ip, hip, 6, 40)) return false;
    } else {
        if (ip[1] != hip[1] || !same(ip, hip, 6, 10) || !same(ip, hip, 12, 20)) return false;
    }
    const uint8_t* tcp = ip + ipLength_;
    const uint8_t* htcp = hip + ipLength_;
    return same(tcp, htcp, 0, 4) && same(tcp, htcp, 8, 13) && same(tcp, htcp, 14, 16) &&
           same(tcp, htcp, 18, headers_ - ETH_BYTES - ipLength_);
}

void TcpCoalescer::add(const uint8_t* ethernet, const uint8_t* payload, size_t len) {
    if (len > FRAME_BYTES_MAX - ETH_BYTES) return;  // larger than any device frame
    uint8_t* f = frame_.get() + VNET_HEADER_BYTES;
    std::memcpy(f, ethernet, ETH_BYTES);
    std::memcpy(f + ETH_BYTES, payload, len);
    const size_t n = ETH_BYTES + len;
    if (!parse(f, n)) {
        flush();
        writeAlone(f, n);
        return;
    }
    if (heldLength_ && extendsHeld(f, n)) {
        std::memcpy(held_.get() + VNET_HEADER_BYTES + heldLength_, f + headers_, payload_);
        heldLength_ += payload_;
        nextSeq_ += uint32_t(payload_);
        ++segments_;
        if (push_ || payload_ < segmentSize_) {
            if (push_) {
                uint8_t* tcp = held_.get() + VNET_HEADER_BYTES + ETH_BYTES + (heldV6_ ? 40 : 20);
                tcp[13] |= TCP_PSH;
            }
            flush();
        }
        return;
    }
    flush();
    if (push_) {
        writeAlone(f, n);
        return;
    }
    hold(f, n);
}

void TcpCoalescer::hold(const uint8_t* f, size_t len) {
    std::memcpy(held_.get() + VNET_HEADER_BYTES, f, len);
    heldLength_ = len;
    heldV6_ = v6_;
    heldHeaders_ = headers_;
    segmentSize_ = payload_;
    segments_ = 1;
    nextSeq_ = seq_ + uint32_t(payload_);
}

void TcpCoalescer::writeAlone(const uint8_t* f, size_t len) {
    // f lies right after a zeroed virtio-net header: a whole frame, its
    // checksums its own.
    write_(arg_, f - VNET_HEADER_BYTES, VNET_HEADER_BYTES + len);
}

void TcpCoalescer::flush() {
    if (!heldLength_) return;
    uint8_t* vnet = held_.get();
    std::memset(vnet, 0, VNET_HEADER_BYTES);
    if (segments_ > 1) {
        uint8_t* f = vnet + VNET_HEADER_BYTES;
        uint8_t* ip = f + ETH_BYTES;
        const size_t ipLength = heldV6_ ? 40 : 20;
        uint8_t* tcp = ip + ipLength;
        const size_t tcpLength = heldLength_ - ETH_BYTES - ipLength;
        if (heldV6_) {
            put16(ip + 4, unsigned(tcpLength));
        } else {
            put16(ip + 2, unsigned(heldLength_ - ETH_BYTES));
            put16(ip + 10, 0);
            put16(ip + 10, finishInternetSum(internetSum(ip, 20, 0)));
        }
        // Left partial, as a sender with checksum offload leaves it: the
        // pseudo-header's sum, for the kernel to treat the pieces as checked.
        put16(tcp + 16, uint16_t(~finishInternetSum(pseudoSum(ip, heldV6_, tcpLength))));
        vnet[0] = VNET_FLAG_NEEDS_CSUM;
        vnet[1] = heldV6_ ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
        putHost16(vnet + 2, unsigned(heldHeaders_));
        putHost16(vnet + 4, unsigned(segmentSize_));
        putHost16(vnet + 6, unsigned(ETH_BYTES + ipLength));
        putHost16(vnet + 8, 16);
        segmentsJoined_ += segments_;
    }
    write_(arg_, vnet, VNET_HEADER_BYTES + heldLength_);
    heldLength_ = 0;
    segments_ = 0;
}

}  // namespace kv
