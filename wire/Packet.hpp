#ifndef KV_WIRE_PACKET_HPP
#define KV_WIRE_PACKET_HPP

#include <cstdint>

#include "core/Address.hpp"
#include "core/Buffer.hpp"
#include "wire/Opcodes.hpp"

namespace kv {

// Wire limits peers depend on.
constexpr unsigned PACKET_MAX_LENGTH = 5776;
constexpr unsigned PACKET_MIN_LENGTH = 28;  // header including the opcode byte
constexpr unsigned FRAGMENT_HEADER_LENGTH = 16;
constexpr unsigned DATAGRAM_PAYLOAD_LIMIT = 1444;  // largest piece the router sends
constexpr unsigned FRAGMENT_PAYLOAD_LIMIT = DATAGRAM_PAYLOAD_LIMIT - FRAGMENT_HEADER_LENGTH;
constexpr uint8_t FRAGMENT_INDICATOR = 0xff;
constexpr unsigned LAN_BEACON_LENGTH = 13;
// Receivers reassemble heads with fragments 1-3 only (totals 2-4), so the
// longest packet that arrives whole is 1444 + 3 * 1428 = 5728 bytes.
constexpr unsigned FRAGMENT_MAX_TOTAL = 4;
constexpr unsigned PACKET_MAX_REASSEMBLED_LENGTH =
    DATAGRAM_PAYLOAD_LIMIT + (FRAGMENT_MAX_TOTAL - 1) * FRAGMENT_PAYLOAD_LIMIT;

// Header layout, byte offsets.
constexpr unsigned PACKET_IDX_ID = 0;
constexpr unsigned PACKET_IDX_DEST = 8;
constexpr unsigned PACKET_IDX_SOURCE = 13;
constexpr unsigned PACKET_IDX_FLAGS = 18;
constexpr unsigned PACKET_IDX_MAC = 19;
constexpr unsigned PACKET_IDX_VERB = 27;
constexpr unsigned PACKET_IDX_PAYLOAD = 28;
// OP_FRAME: network id and EtherType after the header, then the frame's payload.
constexpr unsigned FRAME_IDX_NWID = 28;
constexpr unsigned FRAME_IDX_ETHERTYPE = 36;
constexpr unsigned FRAME_IDX_PAYLOAD = 38;
// The longest frame payload (an IP packet) an OP_FRAME carries in one
// datagram uncompressed: a port whose stack keeps its packets within it
// has none of them split into fragments.
constexpr unsigned FRAME_PAYLOAD_IN_ONE_DATAGRAM = DATAGRAM_PAYLOAD_LIMIT - FRAME_IDX_PAYLOAD;

// Flags byte (18) and opcode byte (27).
constexpr uint8_t PACKET_FLAG_ENCRYPTED = 0x80;  // informational; never read on receipt
constexpr uint8_t PACKET_FLAG_FRAGMENTED = 0x40;
constexpr uint8_t PACKET_FLAGS_SUITE_MASK = 0x38;
constexpr uint8_t PACKET_FLAGS_HOPS_MASK = 0x07;
constexpr uint8_t PACKET_VERB_OPCODE_MASK = 0x1f;
constexpr uint8_t PACKET_VERB_COMPRESSED = 0x80;

constexpr unsigned PACKET_KEY_LENGTH = 32;

// One node-to-node message: 28-byte header, then the opcode's payload.
// A plain value; one thread at a time. Header accessors read through the
// Buffer's checked access and so throw std::out_of_range on a packet
// shorter than the field. Sealing and unsealing never allocate; their key
// material lives on the stack and is wiped before they return.
class Packet : public Buffer<PACKET_MAX_LENGTH> {
public:
    class Fragment;

    Packet() noexcept = default;
    // Received bytes; more than PACKET_MAX_LENGTH throws std::out_of_range.
    Packet(const void* data, unsigned length) : Buffer(data, length) {}
    // Fresh 28-byte packet with a packet ID from Utils::getSecureRandom.
    Packet(Address destination, Address source, Opcode opcode);
    // Same with a caller-chosen packet ID (the engine draws its own).
    Packet(uint64_t packetId, Address destination, Address source, Opcode opcode) noexcept;
    // Makes this a fresh 28-byte packet, as the constructor above.
    void reset(uint64_t packetId, Address destination, Address source, Opcode opcode) noexcept;

    uint64_t packetId() const { return at<uint64_t>(PACKET_IDX_ID); }
    Address destination() const { return Address::fromBuffer(*this, PACKET_IDX_DEST); }
    Address source() const { return Address::fromBuffer(*this, PACKET_IDX_SOURCE); }
    void setDestination(Address a) { a.copyTo(field(PACKET_IDX_DEST, Address::LENGTH)); }
    void setSource(Address a) { a.copyTo(field(PACKET_IDX_SOURCE, Address::LENGTH)); }

    uint8_t flags() const { return (*this)[PACKET_IDX_FLAGS]; }
    unsigned hops() const { return flags() & PACKET_FLAGS_HOPS_MASK; }
    // Hops + 1 modulo 8; the other flag bits stay. Leaves the MAC valid.
    void incrementHops();
    unsigned cipherSuite() const { return (flags() >> 3) & 7; }
    bool isFragmented() const { return (flags() & PACKET_FLAG_FRAGMENTED) != 0; }
    // Part of the per-packet key: must have its final value before seal().
    void setFragmented(bool fragmented);
    // Bytes 19-26, the first half of the Poly1305 tag.
    uint64_t mac() const { return at<uint64_t>(PACKET_IDX_MAC); }

    Opcode opcode() const { return Opcode((*this)[PACKET_IDX_VERB] & PACKET_VERB_OPCODE_MASK); }
    bool isCompressed() const { return ((*this)[PACKET_IDX_VERB] & PACKET_VERB_COMPRESSED) != 0; }

    // Bytes 28 to the end; payload() throws on a packet shorter than 28.
    unsigned payloadLength() const noexcept {
        return size() > PACKET_IDX_PAYLOAD ? size() - PACKET_IDX_PAYLOAD : 0;
    }
    const uint8_t* payload() const { return field(PACKET_IDX_PAYLOAD, payloadLength()); }
    uint8_t* payload() { return field(PACKET_IDX_PAYLOAD, payloadLength()); }

    // k = sharedKey XOR (bytes 0-17, flags without hops, 16-bit length LE);
    // bytes 21-31 of the shared key unchanged. Binds every header field but
    // the hop count, and the length, to the MAC. Needs at least 19 bytes.
    void derivePacketKey(const void* sharedKey, uint8_t packetKey[PACKET_KEY_LENGTH]) const;

    // Sets the suite (1 if encryptPayload), derives the key, MACs bytes 27
    // on (enciphered first under suite 1) and writes the MAC. Throws
    // std::out_of_range on a packet shorter than 28 bytes.
    void seal(const void* sharedKey, bool encryptPayload);
    // True when the MAC matches; under suite 1 the opcode byte and payload
    // are then deciphered in place. False, packet unchanged, for a suite
    // above 1, a wrong MAC or fewer than 28 bytes. The MAC comparison takes
    // the same time wherever the bytes differ.
    bool unseal(const void* sharedKey) noexcept;

    // Senders call this before sealing. Replaces bytes 28 on by an LZ4 block
    // and sets the compressed flag when that is shorter; payloads of 32
    // bytes or less are left alone. An already compressed packet is left
    // compressed. Returns whether the payload was replaced.
    bool compressPayload() noexcept;
    // Receivers call this after unsealing. False, packet unchanged, when the
    // block is damaged or expands past the packet's capacity.
    bool decompressPayload() noexcept;

    // Fragmented flag on exactly when the packet is too long for one
    // datagram. Call before sealing.
    void markFragmentedIfLong() { setFragmented(size() > DATAGRAM_PAYLOAD_LIMIT); }
    // Pieces this packet goes as: head plus fragments.
    unsigned pieceCount() const noexcept;
    // Bytes of the head datagram: min(length, 1444).
    unsigned headLength() const noexcept {
        return size() < DATAGRAM_PAYLOAD_LIMIT ? size() : DATAGRAM_PAYLOAD_LIMIT;
    }
    // Fragment `number` (1 .. pieceCount() - 1) of this sealed packet.
    Fragment fragment(unsigned number) const;
    // Sends the head through send(const uint8_t* data, unsigned length) ->
    // bool, then, only if that succeeded, each fragment in order (their
    // results ignored). Returns the head's result. The packet must be
    // sealed, with markFragmentedIfLong() applied before sealing.
    template <typename Send>
    bool sendInPieces(Send&& send) const;
    // Reassembly: appends bytes 16 on of a fragment.
    void appendFragment(const Fragment& fragment);
};

// One piece of a sealed packet after its head.
//   0: packet ID (8)   8: destination (5)   13: FRAGMENT_INDICATOR
//  14: total pieces << 4 | fragment number  15: hop count
//  16: the slice of the sealed packet
class Packet::Fragment : public Buffer<PACKET_MAX_LENGTH> {
public:
    Fragment() noexcept = default;
    // Received bytes; more than PACKET_MAX_LENGTH throws std::out_of_range.
    Fragment(const void* data, unsigned length) : Buffer(data, length) {}
    // Bytes [start, start + length) of a sealed packet. A slice past the
    // packet's end throws std::out_of_range("Packet::Fragment: tried to
    // construct fragment of packet past its length").
    Fragment(const Packet& packet, unsigned start, unsigned length, unsigned number, unsigned total);

    uint64_t packetId() const { return at<uint64_t>(0); }
    Address destination() const { return Address::fromBuffer(*this, 8); }
    unsigned fragmentNumber() const { return (*this)[14] & 0x0f; }
    unsigned totalFragments() const { return (*this)[14] >> 4; }
    unsigned hops() const { return (*this)[15] & PACKET_FLAGS_HOPS_MASK; }
    // (hops + 1) AND 7; the upper bits of byte 15 become zero.
    void incrementHops() { (*this)[15] = uint8_t(((*this)[15] + 1) & PACKET_FLAGS_HOPS_MASK); }
    unsigned payloadLength() const noexcept {
        return size() > FRAGMENT_HEADER_LENGTH ? size() - FRAGMENT_HEADER_LENGTH : 0;
    }
    const uint8_t* payload() const noexcept { return data() + FRAGMENT_HEADER_LENGTH; }
};

// What a received UDP payload is, by the rules applied in this order:
// exactly 13 bytes: LAN beacon; under 17: discarded; byte 13 = 0xff:
// fragment; under 28: discarded; otherwise a packet (whole, or a head when
// its fragmented flag is set). Longer than PACKET_MAX_LENGTH: discarded,
// as it could not be held anyway.
enum DatagramKind {
    DATAGRAM_DISCARD,
    DATAGRAM_LAN_BEACON,
    DATAGRAM_FRAGMENT,
    DATAGRAM_PACKET
};
DatagramKind classifyDatagram(const void* data, unsigned length) noexcept;

template <typename Send>
bool Packet::sendInPieces(Send&& send) const {
    if (!send(data(), headLength())) return false;
    const unsigned total = pieceCount();
    for (unsigned n = 1; n < total; ++n) {
        const Fragment f = fragment(n);
        send(f.data(), f.size());
    }
    return true;
}

}  // namespace kv

#endif
