/*
 * Tests the packet format: header layout and flag bits, sealing with Salsa20/12 and Poly1305, and
 * LZ4 payload compression. Packets are built from fixed IDs, addresses, key and random seeds, and
 * sealed bytes are compared with referenceSeal, a second implementation on libsodium, since a
 * mistake shared by seal and unseal would survive a plain round trip. The working order is
 * compress, seal, unseal, decompress. Operations that report failure must leave the packet exactly
 * as it was, so many tests keep a copy from before the call.
 */
#include "wire/Packet.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {
namespace {

const Address DEST(0x0123456789ULL);
const Address SOURCE(0xfedcba9876ULL);
const uint64_t ID = 0x1122334455667788ULL;

struct Key {
    uint8_t b[32];
    Key() {
        // The values wrap at 256 (index 13 gives 251, index 14 gives 2), but since 7 is odd all 32
        // bytes differ, and a key byte used at the wrong position changes the result.
        for (unsigned i = 0; i < 32; ++i) b[i] = uint8_t(0xa0 + 7 * i);
    }
};

// A packet whose payload is `length - 28` bytes of the chosen pattern.
Packet makePacket(unsigned length, bool repetitive = false, uint32_t seed = 1) {
    // The header with its opcode byte already takes 28 bytes, so a smaller length still gives 28.
    // The repetitive pattern follows the absolute position: offsets 28 to 31 hold 1, 32 to 47 hold
    // 2, 48 to 63 hold 0, and so on, in runs that LZ4 can shorten.
    Packet p(ID, DEST, SOURCE, OP_FRAME);
    std::mt19937 rng(seed);
    while (p.size() < length) p.append(uint8_t(repetitive ? (p.size() / 16) % 3 : rng()));
    return p;
}

// Independent model of sealing, built on the reference library: the key
// table, then block 0 of Salsa20/12 for the MAC key and blocks 1.. for the
// payload. A suite other than 0 or 1 (given explicitly) goes into the
// flags, and so into the key, as a peer that knows that suite would seal it.
std::vector<uint8_t> referenceSeal(const Packet& plain, const Key& key, bool encrypt, int forcedSuite = -1) {
    std::vector<uint8_t> out(plain.data(), plain.data() + plain.size());
    const unsigned suite = forcedSuite >= 0 ? unsigned(forcedSuite) : (encrypt ? 1 : 0);
    // The mask 0x47 keeps the fragmented bit and the three hop bits and clears any stale suite and
    // encrypted bit. Flags of 0x45 with encryption become 0xcd. This must precede the key
    // derivation, which reads the new flags.
    out[18] = uint8_t((out[18] & 0x47) | (suite << 3) | (encrypt ? 0x80 : 0));
    uint8_t k[32];
    // The first 18 key bytes are mixed with the packet ID and both addresses, so altering any of
    // them gives a different key and the MAC no longer matches.
    for (unsigned i = 0; i < 18; ++i) k[i] = key.b[i] ^ out[i];
    // The hop bits are masked out, which lets a relay count hops without knowing the key.
    k[18] = key.b[18] ^ (out[18] & 0xf8);
    // The total length goes in low byte first: 1444 is 0x05a4, so a4 is mixed in here and 05 into
    // the next byte.
    k[19] = key.b[19] ^ uint8_t(out.size() & 0xff);
    k[20] = key.b[20] ^ uint8_t((out.size() >> 8) & 0xff);
    for (unsigned i = 21; i < 32; ++i) k[i] = key.b[i];
    // The sealed body starts at the opcode byte, offset 27. The packet must have at least 28
    // bytes, or this unsigned subtraction would be zero or wrap around.
    const unsigned body = unsigned(out.size()) - 27;
    std::vector<uint8_t> stream(64 + body);
    // The nonce is the first eight bytes of the packet, its ID. The first 64 stream bytes are set
    // aside for the MAC key, and the payload uses those from 64 on, so the two never overlap.
    crypto_stream_salsa2012(stream.data(), stream.size(), out.data(), k);
    if (encrypt)
        for (unsigned i = 0; i < body; ++i) out[27 + i] ^= stream[64 + i];
    uint8_t tag[16];
    // The tag is computed after encryption, over the bytes as they travel, and its key is the
    // first 32 stream bytes. Just the first 8 of its 16 bytes fit into the header at offset 19.
    crypto_onetimeauth_poly1305(tag, out.data() + 27, body, stream.data());
    std::memcpy(out.data() + 19, tag, 8);
    return out;
}

std::vector<uint8_t> bytesOf(const Buffer<PACKET_MAX_LENGTH>& b) {
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

class PacketTest : public ::testing::Test {
protected:
    Key key;
};

TEST_F(PacketTest, FreshPacketLaysOutHeaderAtFixedOffsets) {
    Packet p(ID, DEST, SOURCE, OP_MULTICAST_FRAME);
    const std::vector<uint8_t> expected = {
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // packet ID
        0x01, 0x23, 0x45, 0x67, 0x89,                    // destination
        0xfe, 0xdc, 0xba, 0x98, 0x76,                    // source
        0x00,                                            // flags
        0, 0, 0, 0, 0, 0, 0, 0,                          // MAC
        14};                                             // opcode
    EXPECT_EQ(bytesOf(p), expected);
    EXPECT_EQ(p.packetId(), ID);
    EXPECT_EQ(p.destination(), DEST);
    EXPECT_EQ(p.source(), SOURCE);
    EXPECT_EQ(p.opcode(), OP_MULTICAST_FRAME);
    EXPECT_FALSE(p.isCompressed());
    EXPECT_EQ(p.payloadLength(), 0u);

    // Swapping the two addresses shows that each setter writes its own five bytes. The expected
    // array still has the old order, so its source bytes at 13 must now be found at offset 8, and
    // the reverse.
    p.setDestination(SOURCE);
    p.setSource(DEST);
    EXPECT_EQ(0, std::memcmp(p.data() + 8, expected.data() + 13, 5));
    EXPECT_EQ(0, std::memcmp(p.data() + 13, expected.data() + 8, 5));
}

TEST_F(PacketTest, FreshPacketsDrawDistinctIds) {
    Packet a(DEST, SOURCE, OP_NOP), b(DEST, SOURCE, OP_NOP);
    EXPECT_NE(a.packetId(), b.packetId());
    EXPECT_EQ(a.size(), PACKET_MIN_LENGTH);
    EXPECT_EQ(a.destination(), DEST);
}

TEST_F(PacketTest, FlagAndOpcodeBitsDecode) {
    struct Row {
        uint8_t flags, verb;
        unsigned hops, suite;
        bool fragmented;
        unsigned opcode;
        bool compressed;
    };
    // The flags byte holds the hops in bits 0 to 2, the suite in bits 3 to 5 and the fragmented
    // bit at 0x40. For example 0xc9 is hops 1, suite 1, fragmented. In the opcode byte the low
    // five bits are the opcode and 0x80 marks compression, so 0xe6 reads as opcode 6, compressed.
    const Row rows[] = {
        {0x00, 0x00, 0, 0, false, OP_NOP, false},
        {0x07, 0x01, 7, 0, false, OP_HELLO, false},
        {0x08, 0x86, 0, 1, false, OP_FRAME, true},
        {0x4a, 0x13, 2, 1, true, OP_WORK_CHALLENGE, false},
        {0xc9, 0xe6, 1, 1, true, OP_FRAME, true},  // bits 5 and 6 of the opcode byte ignored
        {0x38, 0x7f, 0, 7, false, 31, false},
        {0x95, 0x9f, 5, 2, false, 31, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << int(r.flags) << " verb " << int(r.verb));
        Packet p = makePacket(40);
        p[18] = r.flags;
        p[27] = r.verb;
        EXPECT_EQ(p.hops(), r.hops);
        EXPECT_EQ(p.cipherSuite(), r.suite);
        EXPECT_EQ(p.isFragmented(), r.fragmented);
        EXPECT_EQ(unsigned(p.opcode()), r.opcode);
        EXPECT_EQ(p.isCompressed(), r.compressed);
    }
}

TEST_F(PacketTest, HopsAndFragmentedFlagTouchOnlyTheirBits) {
    Packet p = makePacket(28);
    p[18] = 0xbe;  // hops 6, every other bit set but 0x40
    p.incrementHops();
    EXPECT_EQ(p[18], 0xbf);
    // A plain addition would carry 0xbf over to 0xc0 and destroy the suite, so the count has to
    // wrap inside its three bits.
    p.incrementHops();
    EXPECT_EQ(p[18], 0xb8);  // wraps modulo 8
    p.setFragmented(true);
    EXPECT_EQ(p[18], 0xf8);
    p.setFragmented(false);
    EXPECT_EQ(p[18], 0xb8);
}

TEST_F(PacketTest, ShortPacketsThrowFromAccessorsAndSeal) {
    // The vector is destroyed at the end of this statement, so the checks below also rely on the
    // packet holding its own copy. Twenty bytes cover the destination at 8 to 12 but not the whole
    // MAC at 19 to 26 or the opcode at 27.
    Packet p(std::vector<uint8_t>(20, 1).data(), 20);
    EXPECT_EQ(p.destination().toInt(), 0x0101010101ULL);
    EXPECT_THROW(p.opcode(), std::out_of_range);
    EXPECT_THROW(p.mac(), std::out_of_range);
    EXPECT_THROW(p.seal(key.b, true), std::out_of_range);
    // Sealing a short packet throws, whereas unseal and both compression calls report false and
    // leave the size alone.
    EXPECT_FALSE(p.unseal(key.b));
    EXPECT_FALSE(p.compressPayload());
    EXPECT_FALSE(p.decompressPayload());
    EXPECT_EQ(p.size(), 20u);
}

TEST_F(PacketTest, ReceivedBytesAboveCapacityThrow) {
    std::vector<uint8_t> big(PACKET_MAX_LENGTH + 1, 0);
    try {
        Packet p(big.data(), unsigned(big.size()));
        FAIL() << "accepted " << big.size() << " bytes";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Buffer: set from C array larger than capacity");
    }
    Packet full(big.data(), PACKET_MAX_LENGTH);
    EXPECT_EQ(full.size(), PACKET_MAX_LENGTH);
}

TEST_F(PacketTest, SealMatchesReferenceModel) {
    // Less the 27 header bytes, these give bodies of 1, 2, 32, 64, 65, 128, 1417 and 5749 bytes,
    // which cover both sides of the 64-byte cipher block as well as whole and partial 16-byte MAC
    // blocks.
    const unsigned lengths[] = {28, 29, 59, 91, 92, 155, 1444, 5776};
    for (unsigned length : lengths) {
        for (bool encrypt : {false, true}) {
            SCOPED_TRACE(testing::Message() << "length " << length << " encrypt " << encrypt);
            Packet p = makePacket(length, false, length);
            p[18] = 0x45;  // fragmented, hops 5, stale 0x80 and suite bits clear
            // The model needs the plain packet, so it has to run before seal changes p in place.
            const std::vector<uint8_t> expected = referenceSeal(p, key, encrypt);
            p.seal(key.b, encrypt);
            EXPECT_EQ(bytesOf(p), expected);
            EXPECT_EQ(p.cipherSuite(), encrypt ? unsigned(SUITE_ENCRYPTED) : unsigned(SUITE_AUTHENTICATED));
            EXPECT_EQ(p.hops(), 5u);
            EXPECT_TRUE(p.isFragmented());
        }
    }
}

TEST_F(PacketTest, SealingAgainSetsSuiteAndEncryptedBitAfresh) {
    Packet p = makePacket(40);
    p[18] = 0x38;  // suite 7
    p.seal(key.b, true);
    // Suite 7 must be replaced, not merged: suite 1 gives 0x08 and the encrypted bit 0x80,
    // together 0x88.
    EXPECT_EQ(p[18], 0x88);
    p = makePacket(40);
    p[18] = 0x80;
    p.seal(key.b, false);
    EXPECT_EQ(p[18], 0x00);
}

TEST_F(PacketTest, UnsealRestoresPacketForBothSuites) {
    const unsigned lengths[] = {28, 29, 100, 1444, 5776};
    for (unsigned length : lengths) {
        for (bool encrypt : {false, true}) {
            SCOPED_TRACE(testing::Message() << "length " << length << " encrypt " << encrypt);
            const Packet plain = makePacket(length, false, length + 7);
            Packet p = plain;
            p.seal(key.b, encrypt);
            // Authentication alone leaves the body readable, and encryption must change it. With a
            // one-byte body that could fail by chance, but ID, key and seed are fixed, so the
            // outcome is the same on each run.
            const bool bodyChanged = std::memcmp(p.data() + 27, plain.data() + 27, length - 27) != 0;
            EXPECT_EQ(bodyChanged, encrypt);
            ASSERT_TRUE(p.unseal(key.b));
            EXPECT_EQ(std::vector<uint8_t>(p.data() + 27, p.data() + p.size()),
                      std::vector<uint8_t>(plain.data() + 27, plain.data() + plain.size()));
            // The comparison stops before offset 18 because unsealing does not bring back the old
            // flags and MAC, which seal has overwritten.
            EXPECT_EQ(std::vector<uint8_t>(p.data(), p.data() + 18),
                      std::vector<uint8_t>(plain.data(), plain.data() + 18));
            EXPECT_EQ(p.opcode(), OP_FRAME);
        }
    }
}

// Every header bit but the hop count, every body bit and the length are
// bound to the MAC; a failing unseal leaves the packet as it was.
TEST_F(PacketTest, AnyChangeOutsideHopBitsFailsUnseal) {
    for (bool encrypt : {false, true}) {
        Packet sealed = makePacket(100);
        sealed.seal(key.b, encrypt);
        for (unsigned i = 0; i < sealed.size(); ++i) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                // Bits 0 to 2 of the flags are the hop count, which the key derivation ignores, so
                // flipping them must not fail.
                if (i == 18 && bit < 3) continue;
                Packet p = sealed;
                p[i] ^= uint8_t(1u << bit);
                const Packet tampered = p;
                if (p.unseal(key.b)) {
                    ADD_FAILURE() << "byte " << i << " bit " << bit << " encrypt " << encrypt;
                } else if (p != tampered) {
                    ADD_FAILURE() << "failed unseal changed the packet, byte " << i;
                }
            }
        }
        // The body ends one byte early or late here while the header stays as sealed. The length
        // is part of the packet key, so even a single appended zero byte is detected.
        Packet shorter = sealed;
        shorter.setSize(sealed.size() - 1);
        EXPECT_FALSE(shorter.unseal(key.b));
        Packet longer = sealed;
        longer.append(uint8_t(0));
        EXPECT_FALSE(longer.unseal(key.b));
    }
}

TEST_F(PacketTest, RelayHopsKeepMacValid) {
    Packet sealed = makePacket(300);
    sealed.seal(key.b, true);
    // Eight steps take the three-bit counter once round to 0. The sealed packet is only ever
    // incremented, and each unseal works on a fresh copy.
    for (unsigned n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        sealed.incrementHops();
        Packet p = sealed;
        EXPECT_TRUE(p.unseal(key.b));
        EXPECT_EQ(p.hops(), n % 8);
    }
}

TEST_F(PacketTest, EveryKeyByteMatters) {
    Packet sealed = makePacket(64);
    sealed.seal(key.b, true);
    // This includes bytes 21 to 31, which enter the packet key without being mixed with any header
    // byte.
    for (unsigned i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        Key wrong;
        wrong.b[i] ^= 0x01;
        Packet p = sealed;
        EXPECT_FALSE(p.unseal(wrong.b));
        EXPECT_EQ(p, sealed);
    }
}

TEST_F(PacketTest, UnknownSuitesAreRejected) {
    for (unsigned suite = 2; suite < 8; ++suite) {
        SCOPED_TRACE(suite);
        Packet p = makePacket(64);
        p[18] = uint8_t(suite << 3);
        p.seal(key.b, false);  // resets the suite to 0 ...
        p[18] = uint8_t(suite << 3);  // ... and the wire says otherwise
        const Packet before = p;
        EXPECT_FALSE(p.unseal(key.b));
        EXPECT_EQ(p, before);
    }
}

TEST_F(PacketTest, UnknownSuitesSealedIntoTheKeyAreRejected) {
    // Unlike bits flipped after sealing, here the MAC is right for the
    // suite on the wire: only the suite check refuses the packet.
    for (int suite = 0; suite < 8; ++suite) {
        SCOPED_TRACE(suite);
        const std::vector<uint8_t> bytes = referenceSeal(makePacket(64), key, false, suite);
        Packet p(bytes.data(), unsigned(bytes.size()));
        EXPECT_EQ(p.cipherSuite(), unsigned(suite));
        // Suites 0 and 1 are accepted and 2 to 7 refused. Only the result is checked, because for
        // suite 1 the model has authenticated a body that it did not encrypt.
        EXPECT_EQ(p.unseal(key.b), suite < 2);
    }
}

TEST_F(PacketTest, MinimalEncryptedPacketCoversOnlyOpcodeByte) {
    Packet p(ID, DEST, SOURCE, OP_ECHO);
    p.seal(key.b, true);
    EXPECT_EQ(p.size(), PACKET_MIN_LENGTH);
    EXPECT_NE(p[27], uint8_t(OP_ECHO));  // a fixed key and id: this keystream byte is not 0
    Packet tampered = p;
    tampered[27] ^= 0x80;
    EXPECT_FALSE(tampered.unseal(key.b));
    ASSERT_TRUE(p.unseal(key.b));
    EXPECT_EQ(p.opcode(), OP_ECHO);
}

TEST_F(PacketTest, DerivedKeyIgnoresHopsOnly) {
    Packet p = makePacket(200);
    uint8_t a[32], b[32];
    p.derivePacketKey(key.b, a);
    // This sets the hop count to 7, the largest change that relays can make to the flags.
    p[18] = uint8_t(p[18] | 0x07);
    p.derivePacketKey(key.b, b);
    EXPECT_EQ(0, std::memcmp(a, b, 32));
    // Bytes 21 to 31 are taken over from the session key as they are. Bytes 19 and 20 carry the
    // length: 200 fits into the low byte, so the high byte mixes in 0.
    EXPECT_EQ(0, std::memcmp(a + 21, key.b + 21, 11));
    EXPECT_EQ(a[19], uint8_t(key.b[19] ^ 200));
    EXPECT_EQ(a[20], uint8_t(key.b[20] ^ 0));
}

TEST_F(PacketTest, CompressionKeepsOnlyShorterResults) {
    struct Row {
        const char* label;
        unsigned length;
        bool repetitive;
        bool shrinks;
    };
    // The limit lies between payloads of 32 and 33 bytes, that is packets of 60 and 61. Above it,
    // compression is tried and the result is dropped unless it is shorter, as with random data.
    const Row rows[] = {
        {"32-byte payload is never tried", 60, true, false},
        {"33-byte repetitive payload", 61, true, true},
        {"random payload does not shrink", 1000, false, false},
        {"full repetitive packet", PACKET_MAX_LENGTH, true, true},
        {"full random packet", PACKET_MAX_LENGTH, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const Packet plain = makePacket(r.length, r.repetitive, 99);
        Packet p = plain;
        EXPECT_EQ(p.compressPayload(), r.shrinks);
        EXPECT_EQ(p.isCompressed(), r.shrinks);
        if (!r.shrinks) {
            EXPECT_EQ(p, plain);
            continue;
        }
        EXPECT_LT(p.size(), plain.size());
        EXPECT_EQ(p.opcode(), OP_FRAME);
        // The first 27 bytes must stay the same; compression is recorded by a bit in the opcode
        // byte at offset 27, which is therefore left out of this comparison.
        EXPECT_EQ(std::vector<uint8_t>(p.data(), p.data() + 27),
                  std::vector<uint8_t>(plain.data(), plain.data() + 27));
        // The way it travels: compress, seal, unseal, decompress.
        p.seal(key.b, true);
        ASSERT_TRUE(p.unseal(key.b));
        ASSERT_TRUE(p.decompressPayload());
        EXPECT_FALSE(p.isCompressed());
        EXPECT_EQ(std::vector<uint8_t>(p.data() + 27, p.data() + p.size()),
                  std::vector<uint8_t>(plain.data() + 27, plain.data() + plain.size()));
    }
}

TEST_F(PacketTest, CompressingTwiceKeepsFirstResult) {
    const Packet plain = makePacket(500, true);
    Packet p = plain;
    ASSERT_TRUE(p.compressPayload());
    const Packet once = p;
    // The flag from the first call makes the second one refuse. One bit can record only one round,
    // so a payload compressed twice could not be restored by a single decompression.
    EXPECT_FALSE(p.compressPayload());
    EXPECT_EQ(p, once);
    ASSERT_TRUE(p.decompressPayload());
    EXPECT_EQ(p, plain);
}

// Writes an LZ4 block of `original` bytes as the payload of a compressed
// packet.
Packet packetWithBlock(unsigned original) {
    std::vector<char> raw(original, 'x');
    // This is LZ4's worst-case size for the input, so the compression below cannot run out of
    // room.
    std::vector<char> block(LZ4_compressBound(int(original)));
    const int c = LZ4_compress_default(raw.data(), block.data(), int(original), int(block.size()));
    Packet p(ID, DEST, SOURCE, OP_FRAME);
    // The block is attached and flagged by hand, without compressPayload, which makes it possible
    // to build a block that expands to more than a packet can hold.
    p[27] = uint8_t(p[27] | PACKET_VERB_COMPRESSED);
    p.append(block.data(), unsigned(c));
    return p;
}

TEST_F(PacketTest, DecompressionBoundsAndDamage) {
    struct Row {
        const char* label;
        Packet packet;
        bool ok;
        unsigned sizeAfter;
    };
    Packet bare(ID, DEST, SOURCE, OP_FRAME);
    Packet flaggedEmpty = bare;
    flaggedEmpty[27] = 0x86;
    Packet truncated = packetWithBlock(3000);
    // An LZ4 block ends in literals, so dropping two bytes makes the last run promise more data
    // than there is.
    truncated.setSize(truncated.size() - 2);
    Packet garbage = makePacket(200, false, 5);
    garbage[27] = 0x86;
    garbage[28] = 0xff;  // literal run longer than the block
    // The 28 header bytes leave PACKET_MAX_LENGTH - 28 for the payload, and this block expands to
    // one byte more. Its compressed form is small, so the overflow only appears while
    // decompressing.
    Packet tooLarge = packetWithBlock(PACKET_MAX_LENGTH - 28 + 1);
    const Row rows[] = {
        {"flag clear leaves packet alone", makePacket(90), true, 90},
        {"flag on empty payload is cleared", flaggedEmpty, true, 28},
        {"block of exactly the largest payload", packetWithBlock(PACKET_MAX_LENGTH - 28), true,
         PACKET_MAX_LENGTH},
        {"block one byte larger", tooLarge, false, tooLarge.size()},
        {"truncated block", truncated, false, truncated.size()},
        {"garbage block", garbage, false, garbage.size()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Packet p = r.packet;
        EXPECT_EQ(p.decompressPayload(), r.ok);
        EXPECT_EQ(p.size(), r.sizeAfter);
        if (r.ok) {
            EXPECT_FALSE(p.isCompressed());
        } else {
            // After a failure both the size and the contents match the input, with the compressed
            // flag still set.
            EXPECT_EQ(p, r.packet);
        }
    }
}

TEST_F(PacketTest, MutatedBlocksNeverOverrun) {
    Packet good = makePacket(3000, true, 3);
    ASSERT_TRUE(good.compressPayload());
    std::mt19937 rng(12345);
    unsigned accepted = 0;
    for (unsigned round = 0; round < 2000; ++round) {
        Packet p = good;
        const unsigned flips = 1 + rng() % 4;
        // Changes start at offset 28, so the opcode byte keeps its compressed flag and
        // decompression is really attempted each time.
        for (unsigned f = 0; f < flips; ++f) p[28 + rng() % (p.size() - 28)] = uint8_t(rng());
        // About every fourth round also cuts the packet to a size between 29 bytes and its present
        // one, so at least one payload byte remains.
        if (rng() % 4 == 0) p.setSize(28 + 1 + rng() % (p.size() - 28));
        const Packet before = p;
        // A damaged block may still decode to something, and that is not an error here. The test
        // asks only that the result fits the packet and that a refusal changes nothing.
        if (p.decompressPayload()) {
            ++accepted;
            EXPECT_LE(p.size(), PACKET_MAX_LENGTH);
            EXPECT_FALSE(p.isCompressed());
        } else {
            ASSERT_EQ(p, before) << "round " << round;
        }
    }
    // The count is recorded and not checked, since how many damaged blocks still decode depends on
    // the LZ4 decoder.
    RecordProperty("accepted", int(accepted));
}

}  // namespace
}  // namespace kv
