/*
 * Joins IPv4 fragments by collecting them in pending entries, one per packet, until the bytes
 * received add up to the length set by the last fragment. Each call to offer first expires old
 * entries, then finds or creates the entry, checks the new range against those held, and copies
 * the bytes in. When nothing is missing it writes a corrected header and the payload to the
 * caller's vector and forgets the entry.
 */
#include "netcon/Ip4Reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

constexpr size_t ETHERNET_HEADER = 14;
constexpr size_t IP4_MAX_PACKET = 65535;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// One's complement sum of 16-bit words, with the carries folded back in: 0x2fffd becomes 0xfffd +
// 2 = 0xffff, whose complement is 0.
uint16_t headerChecksum(const uint8_t* h, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += be16(h + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

Ip4Reassembly::Outcome Ip4Reassembly::offer(const uint8_t* frame, size_t length, uint64_t nowMs,
                                            std::vector<uint8_t>& packet) {
    if (length < ETHERNET_HEADER + 20 || be16(frame + 12) != 0x0800) return Outcome::NOT_A_FRAGMENT;
    const uint8_t* ip = frame + ETHERNET_HEADER;
    const size_t headerLength = size_t(ip[0] & 0x0f) * 4;
    const uint16_t flagsOffset = be16(ip + 6);
    const bool more = (flagsOffset & 0x2000) != 0;
    // The field counts units of 8 bytes, so a value of 185 means byte 1480.
    const uint32_t offset = uint32_t(flagsOffset & 0x1fff) * 8;
    if (!more && offset == 0) return Outcome::NOT_A_FRAGMENT;
    const size_t totalLength = be16(ip + 2);
    // The stack judges malformed headers; only well-formed fragments are joined.
    if ((ip[0] >> 4) != 4 || headerLength < 20 || totalLength < headerLength ||
        totalLength > length - ETHERNET_HEADER)
        return Outcome::NOT_A_FRAGMENT;
    const uint32_t size = static_cast<uint32_t>(totalLength - headerLength);
    const uint32_t end = offset + size;

    // Age runs from the first fragment and later ones do not extend it. nowMs must not go
    // backwards, since the unsigned difference would wrap and expire the entry. This has to come
    // before the search, because erasing invalidates iterators.
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [nowMs](const Pending& p) { return nowMs - p.startedMs > MAX_AGE_MS; }),
                   pending_.end());
    const uint32_t source = be32(ip + 12), dest = be32(ip + 16);
    const uint16_t id = be16(ip + 4);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.source == source && p.dest == dest && p.id == id && p.protocol == ip[9];
    });
    auto drop = [&]() {
        if (it != pending_.end()) pending_.erase(it);
        return Outcome::DROPPED;
    };
    // Every fragment but the last carries a multiple of 8 bytes.
    if ((more && size % 8 != 0) || end + 20 > IP4_MAX_PACKET || size == 0) return drop();
    if (it == pending_.end()) {
        // Entries are appended as they start, so the front one is the oldest.
        if (pending_.size() >= MAX_PACKETS) pending_.erase(pending_.begin());  // the oldest gives way
        pending_.push_back(Pending{source, dest, id, ip[9], nowMs, {}, {}, {}, 0});
        it = pending_.end() - 1;
    }
    Pending& p = *it;
    // Ranges are half-open, so [0,1480) and [1480,2960) do not collide. An exact duplicate does,
    // and drops the packet.
    for (const auto& r : p.ranges)
        if (offset < r.second && r.first < end) return drop();  // overlapping: which bytes are right is unknown
    if (!more) {
        if (p.total != 0 || std::any_of(p.ranges.begin(), p.ranges.end(), [end](const auto& r) { return r.second > end; }))
            return drop();
        p.total = end;
    } else if (p.total != 0 && end > p.total) {
        return drop();
    }
    if (offset == 0) p.header.assign(ip, ip + headerLength);
    if (p.payload.size() < end) p.payload.resize(end);
    std::memcpy(p.payload.data() + offset, ip + headerLength, size);
    p.ranges.emplace_back(offset, end);
    // The ranges are disjoint and lie within total, so their sum reaches total only when no gap is
    // left.
    uint32_t have = 0;
    for (const auto& r : p.ranges) have += r.second - r.first;
    if (p.total == 0 || have != p.total || p.header.empty()) return Outcome::HELD;
    // The earlier limit assumed a 20-byte header; with options it can be 60, and 60 + 65500 is too
    // long.
    if (p.header.size() + p.total > IP4_MAX_PACKET) return drop();
    packet.assign(p.header.begin(), p.header.end());
    const uint16_t whole = static_cast<uint16_t>(p.header.size() + p.total);
    packet[2] = static_cast<uint8_t>(whole >> 8);
    packet[3] = static_cast<uint8_t>(whole);
    packet[6] = 0;
    packet[7] = 0;
    // The checksum is computed over a header whose own checksum field is zero, so it is cleared
    // first.
    packet[10] = 0;
    packet[11] = 0;
    const uint16_t check = headerChecksum(packet.data(), packet.size());
    packet[10] = static_cast<uint8_t>(check >> 8);
    packet[11] = static_cast<uint8_t>(check);
    packet.insert(packet.end(), p.payload.begin(), p.payload.begin() + p.total);
    pending_.erase(it);
    return Outcome::WHOLE;
}

}  // namespace kv
