/*
 * Builds, compresses, seals and splits node-to-node packets, and undoes each step on receipt. A
 * sender fills the packet, compresses it, sets the fragmented flag, seals it and only then cuts it
 * into pieces: the packet key is derived from the header and the length, so changing addresses,
 * flags or size after sealing breaks the MAC, the hop bits excepted. A receiver classifies each
 * datagram, appends the fragments to the head, unseals and then decompresses. Both directions use
 * the same key derivation, so they arrive at the same MAC key and keystream.
 */
#include "wire/Packet.hpp"

#include <lz4.h>

#include <cstring>
#include <stdexcept>

#include "core/Poly1305.hpp"
#include "core/Salsa20.hpp"
#include "core/Utils.hpp"

namespace kv {

namespace {

constexpr unsigned PAYLOAD_MAX_LENGTH = PACKET_MAX_LENGTH - PACKET_IDX_PAYLOAD;
// Below this length the payload is 32 bytes or less: too short to gain.
constexpr unsigned COMPRESSION_MIN_PACKET_LENGTH = PACKET_IDX_PAYLOAD + 33;
// Our choice, comfortably above LZ4's worst case for a full payload.
constexpr unsigned COMPRESSION_SCRATCH_LENGTH = 11560;
// For the 5748-byte maximum payload LZ4's bound is 5748 + 22 + 16 = 5786. That also covers
// decompressPayload(), which decodes up to PACKET_MAX_LENGTH (5776) bytes into the same buffer.
static_assert(COMPRESSION_SCRATCH_LENGTH >= LZ4_COMPRESSBOUND(PAYLOAD_MAX_LENGTH),
              "scratch must hold LZ4's worst case");

// Kept per thread rather than on the stack: LZ4 already puts its 16 KiB
// hash table there, and port threads should not need deep stacks.
thread_local uint8_t compressionScratch[COMPRESSION_SCRATCH_LENGTH];

const char* const FRAGMENT_PAST_END = "Packet::Fragment: tried to construct fragment of packet past its length";

// Wipes the per-packet key material on every exit path.
struct SealState {
    uint8_t packetKey[PACKET_KEY_LENGTH];
    uint8_t macKey[Poly1305::KEY_LEN];
    uint8_t tag[Poly1305::TAG_LEN];
    ~SealState() { Utils::wipe(this, sizeof(*this)); }
};

// Block 0 of the keystream: its first 32 bytes are the one-time MAC key,
// the rest is discarded (each crypt call starts a fresh block), so the
// payload is enciphered from block 1 on.
void takeMacKey(Salsa20& cipher, uint8_t macKey[Poly1305::KEY_LEN]) {
    // Encrypting zeros yields the raw keystream, so the buffer must be cleared first or the two
    // ends would get different MAC keys.
    std::memset(macKey, 0, Poly1305::KEY_LEN);
    cipher.crypt12(macKey, macKey, Poly1305::KEY_LEN);
}

}  // namespace

Packet::Packet(Address destination, Address source, Opcode opcode) {
    uint64_t id;
    Utils::getSecureRandom(&id, sizeof(id));
    reset(id, destination, source, opcode);
}

Packet::Packet(uint64_t packetId, Address destination, Address source, Opcode opcode) noexcept {
    reset(packetId, destination, source, opcode);
}

// Shrinking to 28 bytes drops any earlier payload, so a used packet can be refilled. The ID is
// written high byte first, and masking the opcode leaves the compressed flag clear.
void Packet::reset(uint64_t packetId, Address destination, Address source, Opcode opcode) noexcept {
    setSize(PACKET_MIN_LENGTH);
    uint8_t* h = data();
    for (unsigned i = 0; i < 8; ++i) h[PACKET_IDX_ID + i] = uint8_t(packetId >> (56 - 8 * i));
    destination.copyTo(h + PACKET_IDX_DEST);
    source.copyTo(h + PACKET_IDX_SOURCE);
    h[PACKET_IDX_FLAGS] = 0;
    std::memset(h + PACKET_IDX_MAC, 0, 8);
    h[PACKET_IDX_VERB] = uint8_t(opcode & PACKET_VERB_OPCODE_MASK);
}

void Packet::incrementHops() {
    uint8_t& f = (*this)[PACKET_IDX_FLAGS];
    // The carry out of the hop bits is masked off: 0x47 becomes 0x40, so the fragmented flag
    // survives the wrap from 7 to 0.
    f = uint8_t((f & ~PACKET_FLAGS_HOPS_MASK) | ((f + 1) & PACKET_FLAGS_HOPS_MASK));
}

void Packet::setFragmented(bool fragmented) {
    uint8_t& f = (*this)[PACKET_IDX_FLAGS];
    f = fragmented ? uint8_t(f | PACKET_FLAG_FRAGMENTED) : uint8_t(f & ~PACKET_FLAG_FRAGMENTED);
}

void Packet::derivePacketKey(const void* sharedKey, uint8_t packetKey[PACKET_KEY_LENGTH]) const {
    const uint8_t* h = field(0, PACKET_IDX_FLAGS + 1);
    const uint8_t* k = static_cast<const uint8_t*>(sharedKey);
    const unsigned length = size();
    for (unsigned i = 0; i < PACKET_IDX_FLAGS; ++i) packetKey[i] = k[i] ^ h[i];
    // Relays count hops, so the hop bits must not reach the key.
    packetKey[18] = k[18] ^ uint8_t(h[PACKET_IDX_FLAGS] & ~PACKET_FLAGS_HOPS_MASK);
    // The length goes in low byte first: 5728 is 0x1660, so byte 19 is XORed with 0x60 and byte 20
    // with 0x16. A truncated or extended packet therefore gets a different key and fails its MAC.
    packetKey[19] = k[19] ^ uint8_t(length);
    packetKey[20] = k[20] ^ uint8_t(length >> 8);
    std::memcpy(packetKey + 21, k + 21, PACKET_KEY_LENGTH - 21);
}

void Packet::seal(const void* sharedKey, bool encryptPayload) {
    uint8_t* h = field(0, PACKET_MIN_LENGTH);
    const uint8_t suite = encryptPayload ? SUITE_ENCRYPTED : SUITE_AUTHENTICATED;
    uint8_t f = uint8_t((h[PACKET_IDX_FLAGS] & 0xc7) | (suite << 3));
    f = suite == SUITE_ENCRYPTED ? uint8_t(f | PACKET_FLAG_ENCRYPTED) : uint8_t(f & ~PACKET_FLAG_ENCRYPTED);
    // The flags must be final before the key is derived, since the receiver derives its key from
    // the byte it sees. Mask 0xc7 clears only the three suite bits.
    h[PACKET_IDX_FLAGS] = f;

    SealState st;
    derivePacketKey(sharedKey, st.packetKey);
    Salsa20 cipher(st.packetKey, 256, h + PACKET_IDX_ID);
    takeMacKey(cipher, st.macKey);

    uint8_t* body = h + PACKET_IDX_VERB;
    const unsigned bodyLength = size() - PACKET_IDX_VERB;
    // Encipher first, then MAC the result, so the receiver can check the tag before deciphering
    // anything. takeMacKey() must already have used up block 0, or the payload would be enciphered
    // with the bytes that form the MAC key.
    if (suite == SUITE_ENCRYPTED) cipher.crypt12(body, body, bodyLength);
    Poly1305::compute(st.tag, body, bodyLength, st.macKey);
    std::memcpy(h + PACKET_IDX_MAC, st.tag, 8);
}

bool Packet::unseal(const void* sharedKey) noexcept {
    // Besides rejecting short input, this keeps the checked access in derivePacketKey() from
    // throwing, which would end the process in a noexcept function.
    if (size() < PACKET_MIN_LENGTH) return false;
    uint8_t* h = data();
    const unsigned suite = (h[PACKET_IDX_FLAGS] >> 3) & 7;
    if (suite > SUITE_ENCRYPTED) return false;

    SealState st;
    derivePacketKey(sharedKey, st.packetKey);
    Salsa20 cipher(st.packetKey, 256, h + PACKET_IDX_ID);
    takeMacKey(cipher, st.macKey);

    uint8_t* body = h + PACKET_IDX_VERB;
    const unsigned bodyLength = size() - PACKET_IDX_VERB;
    Poly1305::compute(st.tag, body, bodyLength, st.macKey);
    uint8_t diff = 0;
    // Only the first 8 tag bytes travel in the header. Differences are collected without an early
    // exit, so the loop's running time does not show how many bytes matched.
    for (unsigned i = 0; i < 8; ++i) diff |= uint8_t(st.tag[i] ^ h[PACKET_IDX_MAC + i]);
    if (diff != 0) return false;

    if (suite == SUITE_ENCRYPTED) cipher.crypt12(body, body, bodyLength);
    return true;
}

bool Packet::compressPayload() noexcept {
    if (size() < PACKET_MIN_LENGTH) return false;
    uint8_t& verb = data()[PACKET_IDX_VERB];
    // Clearing the flag of a block that is already compressed would make
    // the receiver take the block for the payload, so it stays as it is.
    if (verb & PACKET_VERB_COMPRESSED) return false;
    if (size() < COMPRESSION_MIN_PACKET_LENGTH) return false;

    const int in = int(size() - PACKET_IDX_PAYLOAD);
    const int c = LZ4_compress_default(reinterpret_cast<const char*>(data() + PACKET_IDX_PAYLOAD),
                                       reinterpret_cast<char*>(compressionScratch), in,
                                       int(COMPRESSION_SCRATCH_LENGTH));
    // Zero means LZ4 failed, and a block as long as its input gains nothing. The output went to
    // the scratch buffer, so the packet is still intact here.
    if (c <= 0 || c >= in) return false;
    std::memcpy(data() + PACKET_IDX_PAYLOAD, compressionScratch, unsigned(c));
    setSize(PACKET_IDX_PAYLOAD + unsigned(c));
    verb = uint8_t(verb | PACKET_VERB_COMPRESSED);
    return true;
}

bool Packet::decompressPayload() noexcept {
    if (size() < PACKET_MIN_LENGTH) return false;
    uint8_t& verb = data()[PACKET_IDX_VERB];
    if (!(verb & PACKET_VERB_COMPRESSED)) return true;
    // An empty block is not valid LZ4 input and would be refused as damaged, so a flagged packet
    // without payload just loses the flag.
    if (size() == PACKET_MIN_LENGTH) {
        verb = uint8_t(verb & ~PACKET_VERB_COMPRESSED);
        return true;
    }
    // Room for a whole packet, so a block that overshoots by a little is
    // measured and refused rather than cut off by the decoder.
    const int d = LZ4_decompress_safe(reinterpret_cast<const char*>(data() + PACKET_IDX_PAYLOAD),
                                      reinterpret_cast<char*>(compressionScratch),
                                      int(size() - PACKET_IDX_PAYLOAD), int(PACKET_MAX_LENGTH));
    // A negative result is a damaged block. One of 5749 to 5776 bytes fits the scratch buffer but
    // not behind the 28-byte header. Nothing in the packet has changed yet.
    if (d < 1 || unsigned(d) > PAYLOAD_MAX_LENGTH) return false;
    setSize(PACKET_IDX_PAYLOAD + unsigned(d));
    std::memcpy(data() + PACKET_IDX_PAYLOAD, compressionScratch, unsigned(d));
    verb = uint8_t(verb & ~PACKET_VERB_COMPRESSED);
    return true;
}

unsigned Packet::pieceCount() const noexcept {
    if (size() <= DATAGRAM_PAYLOAD_LIMIT) return 1;
    const unsigned remaining = size() - DATAGRAM_PAYLOAD_LIMIT;
    // Rounds up: 3000 bytes leave 1556 after the head, and (1556 + 1427) / 1428 = 2 fragments, so
    // 3 pieces in total.
    return 1 + (remaining + FRAGMENT_PAYLOAD_LIMIT - 1) / FRAGMENT_PAYLOAD_LIMIT;
}

Packet::Fragment Packet::fragment(unsigned number) const {
    const unsigned total = pieceCount();
    if (number < 1 || number >= total) throw std::out_of_range(FRAGMENT_PAST_END);
    // Number 0 is the head, which has no Fragment form. For a 3000-byte packet, fragment 1 starts
    // at 1444 with 1428 bytes and fragment 2 at 2872 with the last 128.
    const unsigned start = DATAGRAM_PAYLOAD_LIMIT + (number - 1) * FRAGMENT_PAYLOAD_LIMIT;
    const unsigned remaining = size() - start;
    const unsigned length = remaining < FRAGMENT_PAYLOAD_LIMIT ? remaining : FRAGMENT_PAYLOAD_LIMIT;
    return Fragment(*this, start, length, number, total);
}

// Neither the packet ID nor the fragment number is looked at here, so the caller must match the
// pieces and append them in ascending order after the head.
void Packet::appendFragment(const Fragment& fragment) {
    append(fragment.payload(), fragment.payloadLength());
}

Packet::Fragment::Fragment(const Packet& packet, unsigned start, unsigned length, unsigned number,
                           unsigned total) {
    // The sum is taken in 64 bits so that a huge start or length cannot wrap around and pass the
    // check.
    if (uint64_t(start) + length > packet.size()) throw std::out_of_range(FRAGMENT_PAST_END);
    append(packet.field(0, 13), 13);
    // In a whole packet this position holds the first byte of the source address, so a source
    // starting with 0xff would be classified as a fragment.
    append(uint8_t(FRAGMENT_INDICATOR));
    append(uint8_t((total << 4) | (number & 0x0f)));
    append(uint8_t(0));
    append(packet.data() + start, length);
}

DatagramKind classifyDatagram(const void* data, unsigned length) noexcept {
    // The order matters: a 13-byte beacon would fail the next length test, byte 13 may be read
    // only once the length is above 16, and a fragment may be shorter than a packet header.
    if (length == LAN_BEACON_LENGTH) return DATAGRAM_LAN_BEACON;
    if (length <= FRAGMENT_HEADER_LENGTH) return DATAGRAM_DISCARD;
    if (length > PACKET_MAX_LENGTH) return DATAGRAM_DISCARD;
    if (static_cast<const uint8_t*>(data)[13] == FRAGMENT_INDICATOR) return DATAGRAM_FRAGMENT;
    if (length < PACKET_MIN_LENGTH) return DATAGRAM_DISCARD;
    return DATAGRAM_PACKET;
}

}  // namespace kv
