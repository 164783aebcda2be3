/*
 * Joins fragments of both IP families with one shared algorithm. parse reduces a frame to a Piece,
 * holding a lookup key, a byte range and the header the joined packet would start with; add then
 * works almost without regard to the family. It expires old entries, matches the key, refuses
 * conflicting ranges, copies the bytes and, once there are no gaps, writes the length fields and
 * hands out the packet. Family differences return only in the size limits and the final header
 * changes.
 */
#include "netcon/IpReassembly.hpp"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

constexpr size_t ETHERNET_HEADER = 14;
constexpr size_t IP4_HEADER = 20;
constexpr size_t IP6_HEADER = 40;
constexpr size_t FRAGMENT_HEADER = 8;
constexpr uint8_t IP6_NEXT_FRAGMENT = 44;
// Either family's packet length field counts at most this many bytes: all
// of an IPv4 packet, an IPv6 packet's payload.
constexpr size_t LENGTH_FIELD_MAX = 65535;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Keeps only the low 16 bits, so add checks the length against LENGTH_FIELD_MAX before storing it.
void putBe16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t headerChecksum(const uint8_t* h, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += be16(h + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

bool IpReassembly::parse(const uint8_t* frame, size_t length, Piece& piece) {
    if (length < ETHERNET_HEADER + IP4_HEADER) return false;
    const unsigned etherType = be16(frame + 12);
    const uint8_t* ip = frame + ETHERNET_HEADER;
    const size_t room = length - ETHERNET_HEADER;
    // Keys are compared over all 37 bytes, but IPv4 fills just 11 of them; the others must be
    // equal for its fragments to match.
    piece.key.fill(0);
    if (etherType == 0x0800) {
        const size_t headerLength = size_t(ip[0] & 0x0f) * 4;
        const uint16_t flagsOffset = be16(ip + 6);
        piece.more = (flagsOffset & 0x2000) != 0;
        piece.offset = uint32_t(flagsOffset & 0x1fff) * 8;
        if (!piece.more && piece.offset == 0) return false;
        const size_t total = be16(ip + 2);
        // The stack judges malformed headers; only well-formed fragments are joined.
        if ((ip[0] >> 4) != 4 || headerLength < IP4_HEADER || total < headerLength || total > room) return false;
        piece.v6 = false;
        std::memcpy(piece.key.data(), ip + 12, 8);
        std::memcpy(piece.key.data() + 8, ip + 4, 2);
        piece.key[10] = ip[9];
        piece.size = static_cast<uint32_t>(total - headerLength);
        piece.bytes = ip + headerLength;
        piece.header.assign(ip, ip + headerLength);
        return true;
    }
    // The room test comes before ip[0] is judged and guarantees that both the fixed header and the
    // fragment header can be read.
    if (etherType != 0x86dd || room < IP6_HEADER + FRAGMENT_HEADER || (ip[0] >> 4) != 6) return false;
    if (ip[6] != IP6_NEXT_FRAGMENT) return false;
    const size_t payload = be16(ip + 4);
    if (payload < FRAGMENT_HEADER || IP6_HEADER + payload > room) return false;
    const uint8_t* f = ip + IP6_HEADER;
    const uint16_t offsetFlags = be16(f + 2);
    piece.more = (offsetFlags & 1) != 0;
    // The offset sits in the top 13 bits in units of 8 bytes, so masking the low three bits
    // already gives bytes: 0x05a9 means offset 1448 with more to come.
    piece.offset = uint32_t(offsetFlags & 0xfff8);
    piece.v6 = true;
    std::memcpy(piece.key.data(), ip + 8, 32);
    std::memcpy(piece.key.data() + 32, f + 4, 4);
    piece.key[36] = f[0];
    piece.size = static_cast<uint32_t>(payload - FRAGMENT_HEADER);
    piece.bytes = f + FRAGMENT_HEADER;
    piece.header.assign(ip, ip + IP6_HEADER);
    piece.header[6] = f[0];  // the joined packet carries what followed the fragment header
    return true;
}

IpReassembly::Outcome IpReassembly::offer(const uint8_t* frame, size_t length, uint64_t nowMs,
                                          std::vector<uint8_t>& packet) {
    Piece piece;
    if (!parse(frame, length, piece)) return Outcome::NOT_A_FRAGMENT;
    return add(piece, nowMs, packet);
}

IpReassembly::Outcome IpReassembly::add(const Piece& piece, uint64_t nowMs, std::vector<uint8_t>& packet) {
    // Expiry comes first, so a late fragment cannot join a stale packet that used the same
    // identification.
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [nowMs](const Pending& p) { return nowMs - p.startedMs > MAX_AGE_MS; }),
                   pending_.end());
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.v6 == piece.v6 && p.key == piece.key; });
    // Drops the whole packet, not just this fragment; a later fragment with the same key starts a
    // new entry. The iterator is captured by reference, so it also covers an entry created below.
    auto drop = [&]() {
        if (it != pending_.end()) pending_.erase(it);
        return Outcome::DROPPED;
    };
    const uint32_t offset = piece.offset, end = piece.offset + piece.size;
    // What the joined packet's length field must count besides the payload.
    const size_t counted = piece.v6 ? 0 : IP4_HEADER;
    // Every fragment but the last carries a multiple of 8 bytes.
    if ((piece.more && piece.size % 8 != 0) || end + counted > LENGTH_FIELD_MAX || piece.size == 0) return drop();
    if (it == pending_.end()) {
        if (pending_.size() >= MAX_PACKETS) pending_.erase(pending_.begin());  // the oldest gives way
        pending_.push_back(Pending{piece.v6, piece.key, nowMs, {}, {}, {}, 0});
        it = pending_.end() - 1;
    }
    Pending& p = *it;
    for (const auto& r : p.ranges)
        if (offset < r.second && r.first < end) return drop();  // overlapping: which bytes are right is unknown
    // The last fragment fixes the total. A second one, or an earlier range reaching past its end,
    // contradicts it and drops the packet.
    if (!piece.more) {
        if (p.total != 0 || std::any_of(p.ranges.begin(), p.ranges.end(), [end](const auto& r) { return r.second > end; }))
            return drop();
        p.total = end;
    } else if (p.total != 0 && end > p.total) {
        return drop();
    }
    if (offset == 0) p.header = piece.header;
    // Fragments may come in any order; a gap is zero-filled for now, and ranges records which
    // bytes are real.
    if (p.payload.size() < end) p.payload.resize(end);
    std::memcpy(p.payload.data() + offset, piece.bytes, piece.size);
    p.ranges.emplace_back(offset, end);
    uint32_t have = 0;
    for (const auto& r : p.ranges) have += r.second - r.first;
    if (p.total == 0 || have != p.total || p.header.empty()) return Outcome::HELD;
    // The IPv6 field leaves out the fixed header. For IPv4 the real header length, options
    // included, is known only now, hence the second limit check.
    const size_t length = p.v6 ? p.total : p.header.size() + p.total;
    if (length > LENGTH_FIELD_MAX) return drop();
    packet = p.header;
    if (p.v6) {
        putBe16(packet.data() + 4, length);
    } else {
        putBe16(packet.data() + 2, length);
        putBe16(packet.data() + 6, 0);
        putBe16(packet.data() + 10, 0);
        // Must follow the other header changes and the zeroing of the checksum field, as it covers
        // them all. IPv6 has no header checksum.
        putBe16(packet.data() + 10, headerChecksum(packet.data(), packet.size()));
    }
    packet.insert(packet.end(), p.payload.begin(), p.payload.begin() + p.total);
    // Last, because p refers to this entry and its payload has just been copied from it.
    pending_.erase(it);
    return Outcome::WHOLE;
}

}  // namespace kv
