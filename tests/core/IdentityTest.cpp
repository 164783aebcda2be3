/*
 * Checks node addresses, the memory-hard hash that ties an address to a public key, and the
 * identities built from both. The hash is compared with a slow step-by-step version run over two
 * separate ciphers, and key derivation is checked against libsodium, so the code under test is not
 * its only judge. The identity tests share two generated identities, alice() and bob(), and work
 * on copies when they need to change one. Parsing and proof are separate steps throughout:
 * fromString() and deserialize() accept a well-formed identity whose address does not match its
 * key, and only validateAddress() finds that out.
 */
#include "core/Identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Address.hpp"
#include "core/IdentityHash.hpp"
#include "core/IdentityHashDispatch.hpp"
#include "core/SHA512.hpp"
#include "core/Salsa20.hpp"
#include "core/Utils.hpp"
#include "tests/support/SeededRandomSource.hpp"

namespace kv {
namespace {

// ---------------------------------------------------------------- Address

TEST(AddressTest, TextAndByteFormsAndReservedRange) {
    struct Row {
        uint64_t value;
        const char* text;
        bool reserved;
    };
    // The reserved values are zero and everything whose top byte is 0xff, so 0xfeffffffff is the
    // last ordinary address.
    const Row rows[] = {
        {0, "0000000000", true},
        {1, "0000000001", false},
        {0x0123456789ULL, "0123456789", false},
        {0xfeffffffffULL, "feffffffff", false},
        {0xff00000000ULL, "ff00000000", true},
        {0xffffffffffULL, "ffffffffff", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const Address a(r.value);
        EXPECT_EQ(a.toString(), r.text);
        EXPECT_EQ(a.isReserved(), r.reserved);
        EXPECT_EQ(Address::fromString(r.text), a);
        uint8_t bytes[5];
        a.copyTo(bytes);
        EXPECT_EQ(Address::fromBytes(bytes), a);
        // The byte form is big-endian: 0x0123456789 is stored with 0x01 first and 0x89 last.
        EXPECT_EQ(bytes[0], uint8_t(r.value >> 32));
        EXPECT_EQ(bytes[4], uint8_t(r.value));
    }
    EXPECT_EQ(Address(0x12ffffffffffULL).toInt(), 0xffffffffffULL) << "bits above 40 are dropped";
}

TEST(AddressTest, ParsingNeedsFiveBytesOfHex) {
    struct Row {
        const char* text;
        uint64_t expected;
    };
    const Row rows[] = {
        {"", 0},
        {"12345678", 0},               // 4 bytes
        {"123456789", 0},              // odd digit dropped: 4 bytes
        {"0123456789", 0x0123456789ULL},
        {"0123456789ab", 0x0123456789ULL},  // only the first 5 bytes are read
        {"01:23:45:67:89", 0x0123456789ULL},  // non-hex characters are skipped
        {"ABCDEF0123", 0xabcdef0123ULL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(Address::fromString(r.text).toInt(), r.expected);
    }
    // The cast picks the const char* overload, where null reads as address zero.
    EXPECT_EQ(Address::fromString(static_cast<const char*>(nullptr)).toInt(), 0u);
}

TEST(AddressTest, BufferFormAppendsFiveBytesAndReadsAtOffset) {
    Buffer<16> b;
    b.append(uint8_t(0xaa));
    Address(0x0102030405ULL).appendTo(b);
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[5], 0x05);
    EXPECT_EQ(Address::fromBuffer(b, 1).toInt(), 0x0102030405ULL);
    // From offset 2 only four of the five bytes needed are left.
    EXPECT_THROW(Address::fromBuffer(b, 2), std::out_of_range);

    Buffer<8> full;
    // Four of the eight bytes remain free, one too few. The unchanged size afterwards shows that a
    // failed append leaves no partial address behind.
    full.setSize(4);
    EXPECT_THROW(Address(1).appendTo(full), std::out_of_range);
    EXPECT_EQ(full.size(), 4u);
}

// --------------------------------------------------------- memory-hard hash

// The hash exactly as written down: a zeroed area, 64 bytes per cipher call,
// one block copied into the next. `encrypt64` encrypts 64 bytes in place
// with the next block of the stream keyed by (key, iv).
using Encrypt64 = std::function<void(uint8_t* block)>;
using MakeCipher = std::function<Encrypt64(const uint8_t* key, const uint8_t* iv)>;

// The digest buffer is input and output at once: it first holds the SHA-512 of the public key,
// which supplies the cipher key and iv, and is then mixed in place until it is the result.
void referenceHash(const uint8_t pub[64], uint8_t digest[64], const MakeCipher& makeCipher) {
    std::vector<uint8_t> scratch(IDENTITY_HASH_MEMORY, 0);
    SHA512::hash(digest, pub, 64);
    // The key and iv point into digest, which the mixing below overwrites, so a cipher has to take
    // what it needs when it is made. sodiumCipher does so by copying.
    Encrypt64 enc = makeCipher(digest, digest + 32);
    enc(scratch.data());
    // Each block is the encryption of the block before it, already encrypted, so the area can only
    // be filled from front to back.
    for (unsigned j = 64; j < IDENTITY_HASH_MEMORY; j += 64) {
        std::memcpy(&scratch[j], &scratch[j - 64], 64);
        enc(&scratch[j]);
    }
    // Reads word k, that is bytes 8k to 8k+7, with the most significant byte first, so the result
    // does not depend on the host's byte order.
    auto wordBE = [&](unsigned k) {
        uint64_t v = 0;
        for (unsigned i = 0; i < 8; ++i) v = (v << 8) | scratch[8 * k + i];
        return v;
    };
    // Words are taken in pairs from the area as it stands now. Earlier swaps may have changed
    // them, so the passes cannot be reordered or run side by side.
    for (unsigned i = 0; i < IDENTITY_HASH_MEMORY / 8; i += 2) {
        // Picks one of the eight words of the digest. A word value of 13 gives 5, which is digest
        // bytes 40 to 47.
        const unsigned a = unsigned(wordBE(i) % 8);
        // 262144 words of 8 bytes are 2,097,152 bytes, the span of scratch that a swap can reach.
        const unsigned b = unsigned(wordBE(i + 1) % 262144);
        for (unsigned k = 0; k < 8; ++k) std::swap(scratch[8 * b + k], digest[8 * a + k]);
        // This goes on with the same key stream that filled the area. Restarting the cipher here
        // would give a different digest.
        enc(digest);
    }
}

// std::function needs a callable that can be copied, and the shared pointer makes all copies
// advance one cipher, so no part of the stream is used twice.
Encrypt64 ourCipher(const uint8_t* key, const uint8_t* iv) {
    auto s = std::make_shared<Salsa20>(key, 256, iv);
    return [s](uint8_t* block) { s->crypt20(block, block, 64); };
}

// Independent of our Salsa20: libsodium's, block counter tracked by hand.
Encrypt64 sodiumCipher(const uint8_t* key, const uint8_t* iv) {
    struct State {
        uint8_t key[32], iv[8];
        // Counts 64-byte blocks, not bytes. It goes up by one per call because the calls here
        // encrypt exactly one block each.
        uint64_t counter = 0;
    };
    auto st = std::make_shared<State>();
    std::memcpy(st->key, key, 32);
    std::memcpy(st->iv, iv, 8);
    return [st](uint8_t* block) { crypto_stream_salsa20_xor_ic(block, block, 64, st->iv, st->counter++, st->key); };
}

// The hash treats its input as plain bytes, so any 64 bytes will do and no real key pair is
// needed.
std::vector<uint8_t> testKey(const char* label) {
    std::vector<uint8_t> k(64);
    SHA512::hash(k.data(), label, unsigned(std::strlen(label)));
    return k;
}

TEST(IdentityHashTest, MatchesTheStepByStepDefinitionWithEitherCipher) {
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[IDENTITY_HASH_MEMORY]);
    // The spare byte lets a full-size area start one byte in. The allocation itself is aligned, so
    // that start is an odd address.
    std::unique_ptr<uint8_t[]> odd(new uint8_t[IDENTITY_HASH_MEMORY + 1]);
    size_t count = 0;
    const IdentityHashVariant* vs = identityHashVariants(&count);
    // This loop only reports which variants will run. One that is absent on this machine is not a
    // failure.
    for (const char* name : {"portable", "avx512"}) {
        bool found = false;
        for (size_t i = 0; i < count; ++i) found = found || std::strcmp(vs[i].name, name) == 0;
        std::cout << "identity hash variant " << name
                  << (found ? ": tested" : ": skipped, not on this CPU or not built") << "\n";
    }
    const char* labels[] = {"key one", "key two"};
    for (const char* label : labels) {
        SCOPED_TRACE(label);
        const std::vector<uint8_t> pub = testKey(label);
        // The fast hash must not depend on what the scratch area held.
        std::memset(scratch.get(), 0xa5, IDENTITY_HASH_MEMORY);
        uint8_t fast[64], viaOurs[64], viaSodium[64];
        identityHash(pub.data(), fast, scratch.get());
        // Two references help to place a fault: if only the fast hash differs, its own code is
        // wrong, while if the reference over our cipher differs from the libsodium one, the
        // Salsa20 is. Both use our SHA-512.
        referenceHash(pub.data(), viaOurs, ourCipher);
        referenceHash(pub.data(), viaSodium, sodiumCipher);
        EXPECT_EQ(Utils::toHex(fast, 64), Utils::toHex(viaSodium, 64));
        EXPECT_EQ(Utils::toHex(viaOurs, 64), Utils::toHex(viaSodium, 64));
        // Each variant forced, over a scratch area at an odd address.
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(vs[i].name);
            // The fill differs from the one used above, so a variant that reads scratch before
            // writing it would not match by luck.
            std::memset(odd.get(), 0x5a, IDENTITY_HASH_MEMORY + 1);
            uint8_t forced[64];
            identityHashWith(vs[i], pub.data(), forced, odd.get() + 1);
            EXPECT_EQ(Utils::toHex(forced, 64), Utils::toHex(viaSodium, 64));
        }
    }
}

TEST(IdentityHashTest, OneBitOfKeyChangesTheDigestAndReuseOfScratchIsSafe) {
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[IDENTITY_HASH_MEMORY]);
    std::vector<uint8_t> pub = testKey("key three");
    uint8_t first[64], again[64], flipped[64];
    identityHash(pub.data(), first, scratch.get());
    identityHash(pub.data(), again, scratch.get());  // scratch now holds the last run's state
    EXPECT_EQ(0, std::memcmp(first, again, 64));
    // Flips the lowest bit of the last byte, so a hash that left out the end of the key would be
    // caught.
    pub[63] ^= 1;
    identityHash(pub.data(), flipped, scratch.get());
    EXPECT_NE(0, std::memcmp(first, flipped, 64));
}

// ----------------------------------------------------------------- Identity

// Generating costs about fifteen memory-hard hashes, so a test process makes
// two identities and shares them.
const Identity& alice() {
    // A function-local static is built on first use, so a run that needs neither identity does not
    // pay for one. Returning it const keeps one test from changing what the next one sees.
    static const Identity id = [] {
        Identity i;
        i.generate();
        return i;
    }();
    return id;
}
const Identity& bob() {
    static const Identity id = [] {
        Identity i;
        i.generate();
        return i;
    }();
    return id;
}

// Goes through the text form, so the result is parsed anew and carries no trace of the private
// half.
Identity publicOnly(const Identity& id) { return Identity(id.toString(false)); }

// Private key bytes, read back through the text form (hex after position 142).
std::vector<uint8_t> privateKeyOf(const Identity& id) {
    const std::string s = id.toString(true);
    // 270 is 10 address digits, 3 for ":0:", 128 public digits, a colon and 128 private digits.
    // Without a private key the text is 141 long and the result is empty, which callers must check
    // before reading from it.
    if (s.size() != 270) return {};
    const std::string raw = Utils::fromHex(s.c_str() + 142, 128);
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

TEST(IdentityTest, GeneratedIdentityValidatesAndItsKeysBelongTogether) {
    const Identity& id = alice();
    ASSERT_TRUE(id.hasPrivateKey());
    EXPECT_FALSE(id.address().isReserved());
    EXPECT_TRUE(id.validateAddress());
    EXPECT_TRUE(publicOnly(id).validateAddress()) << "validation needs only the public key";

    // Both public halves derive from the private halves (checked with
    // libsodium, independently of our curve code).
    const std::vector<uint8_t> priv = privateKeyOf(id);
    ASSERT_EQ(priv.size(), 64u);
    uint8_t x[32], edPk[32], edSk[64];
    // The first 32 private bytes are the X25519 scalar and the last 32 the Ed25519 seed. The
    // public key has its halves in the same order.
    ASSERT_EQ(0, crypto_scalarmult_base(x, priv.data()));
    ASSERT_EQ(0, crypto_sign_seed_keypair(edPk, edSk, priv.data() + 32));
    EXPECT_EQ(0, std::memcmp(x, id.publicKey(), 32));
    EXPECT_EQ(0, std::memcmp(edPk, id.publicKey() + 32, 32));

    // The address is digest bytes 59..63 of an acceptable digest.
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[IDENTITY_HASH_MEMORY]);
    uint8_t digest[64];
    identityHash(id.publicKey(), digest, scratch.get());
    // The first byte may take 17 of its 256 values, so roughly one digest in fifteen passes. That
    // is where the cost of generating comes from.
    EXPECT_LE(digest[0], 16);
    EXPECT_EQ(Address::fromBytes(digest + 59), id.address());

    EXPECT_NE(alice().address(), bob().address());
}

// The simulator replays whole runs from a seed, identities included.
TEST(IdentityTest, GenerationDrawsOnlyFromTheSourceItIsGiven) {
    // Two sources with equal seeds have to give equal identities, private keys included. If
    // generate() took even one byte from elsewhere, the two texts would differ.
    testsupport::SeededRandomSource s1(7), s2(7), other(8);
    Identity a, b, c;
    a.generate(s1);
    b.generate(s2);
    c.generate(other);
    EXPECT_EQ(a.toString(true), b.toString(true));
    EXPECT_NE(a.address(), c.address());
    EXPECT_TRUE(a.validateAddress());
}

TEST(IdentityTest, AnyChangedPublicKeyByteOrAddressFailsValidation) {
    const std::string text = alice().toString(false);
    // Byte 0 is in the X25519 half, 40 in the Ed25519 half.
    for (unsigned byte : {0u, 40u, 63u}) {
        SCOPED_TRACE(byte);
        std::string t = text;
        // The public key starts at position 13, after ten address digits and ":0:", with two
        // digits per byte. Byte 40 is therefore at 93, and the digit changed is the upper half of
        // the byte.
        char& digit = t[13 + 2 * byte];
        // Swapping in this way changes the digit whatever it was, and keeps it valid hex.
        digit = digit == '0' ? '1' : '0';
        Identity changed;
        // Parsing must succeed here, since otherwise the refusal below would only show that
        // nothing had been read.
        ASSERT_TRUE(changed.fromString(t));
        EXPECT_FALSE(changed.validateAddress());
    }
    std::string t = text;
    // This is the last digit of the address. The first byte stays as it was, so the change cannot
    // move the address into the 0xff block.
    t[9] = t[9] == '0' ? '1' : '0';
    Identity moved;
    ASSERT_TRUE(moved.fromString(t));
    EXPECT_FALSE(moved.validateAddress());

    EXPECT_FALSE(Identity().validateAddress()) << "address 0 is reserved";
}

TEST(IdentityTest, TextFormLengthsAndExactRoundTrip) {
    const Identity& id = alice();
    EXPECT_EQ(id.toString(false).size(), 10u + 3 + 128);
    EXPECT_EQ(id.toString(true).size(), 10u + 3 + 128 + 1 + 128);
    EXPECT_EQ(publicOnly(id).toString(true), id.toString(false)) << "asked for but absent";
    EXPECT_EQ(id.toString(false).substr(0, 13), id.address().toString() + ":0:");

    for (bool withPrivate : {false, true}) {
        SCOPED_TRACE(withPrivate);
        const std::string text = id.toString(withPrivate);
        Identity parsed;
        ASSERT_TRUE(parsed.fromString(text));
        EXPECT_EQ(parsed.hasPrivateKey(), withPrivate);
        // Asking for the private key when none was parsed gives just the public text, so one
        // comparison serves both rounds.
        EXPECT_EQ(parsed.toString(true), text);
        EXPECT_EQ(parsed, id);
    }
}

TEST(IdentityTest, FromStringAcceptsAndRejects) {
    const std::string addr = alice().address().toString();
    const std::string pub = Utils::toHex(alice().publicKey(), 64);
    // Position 142 is the first private digit, after 10 + 3 + 128 characters and a colon.
    const std::string priv = alice().toString(true).substr(142);
    struct Row {
        const char* label;
        std::string text;
        bool ok;
        bool hasPrivate;
    };
    // The type is compared as text, so "00" is refused although it is zero as a number. Leading,
    // doubled and trailing colons make no empty tokens, which leaves exactly three in the colon
    // row. Key fields must supply at least 128 digits, and only a shortage is an error.
    const Row rows[] = {
        {"public", addr + ":0:" + pub, true, false},
        {"secret", addr + ":0:" + pub + ":" + priv, true, true},
        {"runs of colons are one separator", ":" + addr + "::0:::" + pub + "::", true, false},
        {"trailing newline", addr + ":0:" + pub + ":" + priv + "\n", true, true},
        {"digits beyond 128 ignored", addr + ":0:" + pub + "abcd", true, false},
        {"type 1", addr + ":1:" + pub, false, false},
        {"type 00", addr + ":00:" + pub, false, false},
        {"reserved ff address", "ff12345678:0:" + pub, false, false},
        {"address zero", "0000000000:0:" + pub, false, false},
        {"address of 4 bytes", addr.substr(0, 8) + ":0:" + pub, false, false},
        {"only two tokens", addr + ":0", false, false},
        {"five tokens", addr + ":0:" + pub + ":" + priv + ":00", false, false},
        {"public key one byte short", addr + ":0:" + pub.substr(2), false, false},
        {"private key one byte short", addr + ":0:" + pub + ":" + priv.substr(2), false, false},
        {"empty", "", false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // A new object for each row, so a row that wrongly parses nothing cannot pass on what the
        // row before it left behind.
        Identity id;
        EXPECT_EQ(id.fromString(r.text), r.ok);
        if (r.ok) {
            EXPECT_EQ(id, alice());
            EXPECT_EQ(id.hasPrivateKey(), r.hasPrivate);
        }
    }
    Identity id;
    EXPECT_FALSE(id.fromString(static_cast<const char*>(nullptr)));
}

TEST(IdentityTest, TextOfLength1024IsRefusedWhile1023Parses) {
    const std::string base = alice().toString(false);
    // Extra hex digits after the public key are ignored, so padding keeps
    // the text valid up to the limit.
    const std::string at1023 = base + std::string(1023 - base.size(), '0');
    const std::string at1024 = at1023 + "0";
    Identity id;
    EXPECT_TRUE(id.fromString(at1023));
    EXPECT_FALSE(id.fromString(at1024));
}

TEST(IdentityTest, FromStringDropsThePreviousPrivateKey) {
    // Starts with a private key in place. If it survived the parse, bob's address and public key
    // would be paired with alice's secret.
    Identity id = alice();
    ASSERT_TRUE(id.fromString(bob().toString(false)));
    EXPECT_FALSE(id.hasPrivateKey());
    EXPECT_EQ(id, bob());
}

TEST(IdentityTest, ConstructionFromBadTextThrowsWithTheText) {
    const std::string bad = alice().address().toString() + ":1:00";
    try {
        Identity id(bad);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The message ends with the text exactly as given, so callers can tell which entry was
        // bad.
        EXPECT_EQ(std::string(e.what()), "invalid string-serialized identity: " + bad);
    }
    EXPECT_EQ(Identity(alice().toString(true)).toString(true), alice().toString(true));
}

TEST(IdentityTest, ByteFormRoundTripsAtAnOffset) {
    for (bool withPrivate : {false, true}) {
        SCOPED_TRACE(withPrivate);
        Buffer<512> b;
        // Two leading bytes shift all positions, so code that took the start of the buffer for the
        // start of the identity would fail.
        b.append(uint16_t(0xbeef));
        alice().serialize(b, withPrivate);
        // Address 5, type 1, public key 64 and length byte 1 make 71. A private key adds another
        // 64.
        const unsigned length = withPrivate ? 135 : 71;
        ASSERT_EQ(b.size(), 2 + length);
        // With the shift of 2, the address is at 2 to 6, the type at 7, the public key at 8 to 71
        // and the length byte at 72.
        EXPECT_EQ(Address::fromBuffer(b, 2), alice().address());
        EXPECT_EQ(b[7], 0);
        EXPECT_EQ(0, std::memcmp(b.field(8, 64), alice().publicKey(), 64));
        EXPECT_EQ(b[72], withPrivate ? 64 : 0);

        Identity back;
        // The return value is the number of bytes read, not the position after them, so a caller
        // adds it to its own offset.
        EXPECT_EQ(back.deserialize(b, 2), length);
        EXPECT_EQ(back, alice());
        EXPECT_EQ(back.hasPrivateKey(), withPrivate);
        EXPECT_EQ(back.toString(true), alice().toString(withPrivate));
    }
    Buffer<512> b;
    publicOnly(alice()).serialize(b, true);
    EXPECT_EQ(b.size(), 71u) << "no private key to include";
}

TEST(IdentityTest, DeserializeErrors) {
    Buffer<512> good;
    // Serialized from offset 0 this is 135 bytes: type at 5, public key at 6 to 69, length byte at
    // 70 and private key at 71 to 134. The damage below relies on these positions.
    alice().serialize(good, true);
    struct Row {
        const char* label;
        std::function<void(Buffer<512>&)> damage;
        const char* invalidArgument;  // null: std::out_of_range expected
    };
    // Each size falls one byte short of what is needed next: 69 ends inside the public key, 70
    // lacks the length byte and 134 lacks the last private byte. Bad values throw
    // std::invalid_argument, while short input throws std::out_of_range.
    const Row rows[] = {
        {"type 1", [](Buffer<512>& b) { b[5] = 1; }, "unsupported identity type"},
        {"private key length 32", [](Buffer<512>& b) { b[70] = 32; }, "invalid private key"},
        {"private key length 65", [](Buffer<512>& b) { b[70] = 65; }, "invalid private key"},
        {"ends inside the public key", [](Buffer<512>& b) { b.setSize(69); }, nullptr},
        {"ends before the length byte", [](Buffer<512>& b) { b.setSize(70); }, nullptr},
        {"ends inside the private key", [](Buffer<512>& b) { b.setSize(134); }, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Buffer<512> b = good;
        r.damage(b);
        // Starting from an identity that has a private key makes it visible whether a failed read
        // clears it.
        Identity id = bob();
        try {
            id.deserialize(b, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            ASSERT_NE(r.invalidArgument, nullptr) << e.what();
            EXPECT_STREQ(e.what(), r.invalidArgument);
        } catch (const std::out_of_range&) {
            EXPECT_EQ(r.invalidArgument, nullptr);
        }
        EXPECT_FALSE(id.hasPrivateKey()) << "the old private key is dropped first";
        // After a failure the object is empty, not the old identity and not half of the new one.
        EXPECT_FALSE(bool(id));
    }

    Buffer<512> b = good;
    // A length byte of 0 ends the identity there. The 64 private bytes still in the buffer are
    // left unread, and 71 is returned.
    b[70] = 0;
    Identity id = bob();
    EXPECT_EQ(id.deserialize(b, 0), 71u);
    EXPECT_FALSE(id.hasPrivateKey());
    EXPECT_EQ(id, alice());
}

TEST(IdentityTest, SerializeIntoAFullBufferAppendsNothing) {
    // With 10 of 140 bytes used, 130 are free: too few for the 135-byte form, enough for the
    // 71-byte one. The size still being 10 after the throw shows that no leading fields were left
    // in the buffer.
    Buffer<140> b;
    b.setSize(10);
    EXPECT_THROW(alice().serialize(b, true), std::out_of_range);
    EXPECT_EQ(b.size(), 10u);
    alice().serialize(b, false);
    EXPECT_EQ(b.size(), 81u);
}

TEST(IdentityTest, SignAndVerify) {
    // sizeof counts the terminating NUL, so 15 bytes are signed, and the same count must be passed
    // to verify().
    const char data[] = "attack at dawn";
    const Identity::Signature sig = alice().sign(data, sizeof(data));
    ASSERT_EQ(sig.size(), 96u);
    const Identity pub = publicOnly(alice());
    EXPECT_TRUE(pub.verify(data, sizeof(data), sig.data(), 96));

    char changed[sizeof(data)];
    std::memcpy(changed, data, sizeof(data));
    changed[0] ^= 1;
    EXPECT_FALSE(pub.verify(changed, sizeof(changed), sig.data(), 96));
    EXPECT_FALSE(bob().verify(data, sizeof(data), sig.data(), 96));
    // The length must be exactly 96. A shorter signature is refused, and so is a longer one whose
    // first 96 bytes are right.
    EXPECT_FALSE(pub.verify(data, sizeof(data), sig.data(), 95));
    uint8_t longer[97];
    std::memcpy(longer, sig.data(), 96);
    longer[96] = 0;
    EXPECT_FALSE(pub.verify(data, sizeof(data), longer, 97));

    try {
        // Signing without the private half is an exception and not an empty signature, so it
        // cannot pass unnoticed.
        pub.sign(data, sizeof(data));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sign() requires a private key");
    }
}

TEST(IdentityTest, AgreementIsMutualAndNeedsAPrivateKey) {
    uint8_t ab[32], ba[32];
    // Each side combines its own private key with the other's public key, and both must arrive at
    // the same 32 bytes.
    ASSERT_TRUE(alice().agree(publicOnly(bob()), ab, 32));
    ASSERT_TRUE(bob().agree(publicOnly(alice()), ba, 32));
    EXPECT_EQ(0, std::memcmp(ab, ba, 32));

    uint8_t key[32];
    // The fill pattern shows that a failed agree() leaves the output untouched. Callers must look
    // at the return value, since the buffer gives no sign of failure.
    std::memset(key, 0x5a, sizeof(key));
    EXPECT_FALSE(publicOnly(alice()).agree(bob(), key, 32));
    for (uint8_t k : key) EXPECT_EQ(k, 0x5a);
}

TEST(IdentityTest, CopiesOwnTheirPrivateKeyAndEqualityIgnoresIt) {
    Identity copy = alice();
    Identity moved = Identity(alice());
    Identity assigned;
    assigned = alice();
    for (const Identity* id : {&copy, &moved, &assigned}) {
        EXPECT_TRUE(id->hasPrivateKey());
        EXPECT_EQ(id->toString(true), alice().toString(true));
    }
    // If copies shared one private key, dropping it here would also take it from alice(), and
    // later tests in the same process would fail.
    copy.fromString(bob().toString(false));  // drops copy's key, not alice's
    EXPECT_TRUE(alice().hasPrivateKey());
    // Equality looks past the private key, so tests that care whether one is present have to check
    // hasPrivateKey() or the full text as well.
    EXPECT_EQ(publicOnly(alice()), alice());
    EXPECT_NE(alice(), bob());
    EXPECT_FALSE(bool(Identity()));
}

}  // namespace
}  // namespace kv
