// Received datagrams: classification, fragment access, unsealing and
// decompression. Random bytes rarely pass the MAC, so each packet is also
// sealed with the harness's key as a peer would have sent it, which takes
// its payload through unsealing and decompression. Any broken round trip
// aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/Packet.hpp"

namespace {

const uint8_t KEY[kv::PACKET_KEY_LENGTH] = {
    0x4b, 0x56, 0x31, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79, 0x00, 0x01, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13};

void require(bool condition) {
    if (!condition) std::abort();
}

void fuzzFragment(const uint8_t* data, unsigned size) {
    kv::Packet::Fragment f(data, size);
    require(f.fragmentNumber() < 16 && f.totalFragments() < 16);
    require(f.payloadLength() == size - kv::FRAGMENT_HEADER_LENGTH);
    (void)f.packetId();
    (void)f.destination();
    f.incrementHops();
    require(f[15] < 8);
}

void fuzzPacket(const uint8_t* data, unsigned size) {
    const kv::Packet wire(data, size);

    // As received from the network.
    kv::Packet received = wire;
    if (received.unseal(KEY)) {
        kv::Packet before = received;
        if (!received.decompressPayload()) require(received == before);
    } else {
        require(received == wire);
    }

    // As sent by a peer holding the key: seal, then the receiving side.
    kv::Packet sealed = wire;
    sealed.markFragmentedIfLong();
    const bool encrypt = (data[0] & 1) != 0;
    sealed.seal(KEY, encrypt);
    require(sealed.unseal(KEY));
    require(std::memcmp(sealed.data() + 27, data + 27, size - 27) == 0);
    const kv::Packet unsealed = sealed;
    if (sealed.decompressPayload()) {
        require(!sealed.isCompressed() && sealed.size() <= kv::PACKET_MAX_LENGTH);
    } else {
        require(sealed == unsealed);
    }

    // Compression must round-trip whatever the payload.
    kv::Packet plain = wire;
    plain[27] = uint8_t(plain[27] & ~kv::PACKET_VERB_COMPRESSED);
    const kv::Packet original = plain;
    if (plain.compressPayload()) {
        require(plain.size() < original.size());
        require(plain.decompressPayload() && plain == original);
    } else {
        require(plain == original);
    }

    // Splitting and joining the sealed form gives it back.
    kv::Packet out = wire;
    out.markFragmentedIfLong();
    out.seal(KEY, encrypt);
    kv::Packet joined;
    bool first = true;
    out.sendInPieces([&](const uint8_t* piece, unsigned length) {
        if (first) {
            joined.copyFrom(piece, length);
            first = false;
        } else {
            require(kv::classifyDatagram(piece, length) == kv::DATAGRAM_FRAGMENT);
            joined.appendFragment(kv::Packet::Fragment(piece, length));
        }
        return true;
    });
    require(joined == out && joined.unseal(KEY));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kv::PACKET_MAX_LENGTH + 1) return 0;
    const unsigned length = unsigned(size);
    switch (kv::classifyDatagram(data, length)) {
        case kv::DATAGRAM_FRAGMENT:
            fuzzFragment(data, length);
            break;
        case kv::DATAGRAM_PACKET:
            fuzzPacket(data, length);
            break;
        case kv::DATAGRAM_LAN_BEACON:
        case kv::DATAGRAM_DISCARD:
            break;
    }
    return 0;
}
