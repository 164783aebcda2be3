/*
 * Checks X25519, Ed25519 and the combined Crypto25519 code against fixed vectors and against
 * libsodium, which acts as the independent reference. Tests that call libsodium use fixtures that
 * initialise it first, while the radix 2^64 field tests compare two implementations inside the
 * project. Random inputs come from generators seeded with one shared value plus a per-test offset,
 * so setting KV_TEST_SEED replays them. The X25519 tests walk the list of variants runnable on the
 * current machine, so what they cover depends on the CPU and the build. Byte arrays are mostly
 * compared as hex strings, which makes a mismatch readable in the test output.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/Crypto25519.hpp"
#include "core/Ed25519.hpp"
#include "core/Field25519.hpp"
#include "core/SHA512.hpp"
#include "core/Utils.hpp"
#include "core/X25519.hpp"
#include "core/X25519Dispatch.hpp"

namespace {

using kv::Crypto25519;
using kv::Ed25519;
using Bytes = std::vector<uint8_t>;

// Base 0 lets the variable hold decimal, 0x-prefixed hex or 0-prefixed octal: "0x10" gives 16 and
// "010" gives 8. The default applies only when the variable is unset; text without a leading
// number parses as 0, and that 0 becomes the seed.
uint64_t testSeed() {
    const char* env = std::getenv("KV_TEST_SEED");
    return env ? std::strtoull(env, nullptr, 0) : 0x43555256453235ULL;
}

// The intermediate string carries its own length, so zero bytes in a decoded key or point survive
// the copy into the vector.
Bytes unhex(const char* text) {
    const std::string raw = kv::Utils::fromHex(text, unsigned(std::strlen(text)));
    return Bytes(raw.begin(), raw.end());
}

std::string hex(const uint8_t* p, size_t n) { return kv::Utils::toHex(p, unsigned(n)); }
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Spends one 64-bit draw per byte and keeps its low 8 bits. The amount drawn is part of the
// reproducible sequence: changing it, or reordering calls, gives different inputs for the same
// seed.
Bytes randomBytes(std::mt19937_64& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Base for the fixtures whose tests call libsodium. The field test fixture further down does not
// derive from it because it compares only project code.
class ReferenceLibrary : public ::testing::Test {
protected:
    // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. Several
    // suites inherit this and run in one process, so 1 must pass as well.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// ---- X25519 ----------------------------------------------------------------

// Every variant built and runnable here; the rest are named as skipped.
std::vector<kv::X25519Variant> x25519Variants() {
    size_t count = 0;
    // The library hands back a pointer and a count; copying them into a vector gives the tests
    // front(), back() and range loops.
    const kv::X25519Variant* v = kv::x25519Variants(&count);
    return std::vector<kv::X25519Variant>(v, v + count);
}

// Names are C strings, so they are compared by content; comparing the pointers would depend on how
// literals are merged.
bool hasX25519Variant(const char* name) {
    for (const auto& v : x25519Variants()) {
        if (std::strcmp(v.name, name) == 0) return true;
    }
    return false;
}

class X25519Test : public ReferenceLibrary {};

// Pins the ordering contract of the variant list: the portable code comes first, and the last
// entry is the one dispatch picks. A new variant therefore has to be placed in the list by
// preference, not just appended anywhere.
TEST_F(X25519Test, ListsPortableFirstAndDispatchesToTheLast) {
    const auto vs = x25519Variants();
    // Fatal on purpose, since front() and back() below are undefined on an empty vector.
    ASSERT_FALSE(vs.empty());
    EXPECT_STREQ(vs.front().name, "portable");
    EXPECT_STREQ(kv::x25519Active().name, vs.back().name);
    // This list of names only drives the printed report. A variant missing from it is still tested
    // by the loops over x25519Variants(), but goes unmentioned here.
    for (const char* name : {"portable", "bmi2", "adx", "avx2", "avx2+adx"}) {
        std::cout << "X25519 variant " << name
                  << (hasX25519Variant(name) ? ": tested" : ": skipped, not on this CPU or not built")
                  << (std::strcmp(kv::x25519Active().name, name) == 0 ? " (dispatched)" : "") << "\n";
    }
}

TEST_F(X25519Test, ReproducesPublishedVectors) {
    struct Case {
        const char* label;
        const char* scalar;
        const char* point;
        const char* result;
    };
    const Case cases[] = {
        {"vector 1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"vector 2 (point with bit 255 set)",
         "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {"Alice public", "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"Bob public", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"shared secret", "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    // Each vector goes through dispatch, the portable entry point, libsodium and then each variant
    // by name. Checking libsodium against the literal as well separates a mistyped vector from an
    // error in the project's code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes k = unhex(c.scalar), u = unhex(c.point);
        uint8_t ours[32], portable[32], reference[32];
        kv::x25519(ours, k.data(), u.data());
        kv::x25519Portable(portable, k.data(), u.data());
        // libsodium returns nonzero when the shared result is all zero. None of these points leads
        // there, so a failure would leave the reference buffer meaningless and ends the test.
        ASSERT_EQ(crypto_scalarmult(reference, k.data(), u.data()), 0);
        EXPECT_EQ(hex(ours, 32), c.result);
        EXPECT_EQ(hex(portable, 32), c.result);
        EXPECT_EQ(hex(reference, 32), c.result);
        for (const auto& v : x25519Variants()) {
            SCOPED_TRACE(v.name);
            // Reuses the output buffer, which is fine because the dispatched result was already
            // checked above.
            kv::x25519Using(v, ours, k.data(), u.data());
            EXPECT_EQ(hex(ours, 32), c.result);
        }
    }
}

// k, u = 9, 9; then k, u = X25519(k, u), k; through dispatch and each variant.
TEST_F(X25519Test, ReproducesIteratedVectors) {
    // A null entry stands for the dispatching entry point, so one loop covers both ways of
    // calling.
    std::vector<const kv::X25519Variant*> runs = {nullptr};
    const auto vs = x25519Variants();
    // These pointers refer to elements of vs, which must stay alive and unmodified while runs is
    // in use; taking them from a temporary list would leave them dangling.
    for (const auto& v : vs) runs.push_back(&v);
    for (const kv::X25519Variant* v : runs) {
        SCOPED_TRACE(v ? v->name : "dispatched");
        // The bytes after the first are zero-initialised, so both arrays encode the little-endian
        // number 9.
        uint8_t k[32] = {9}, u[32] = {9}, next[32];
        for (int i = 1; i <= 1000; ++i) {
            if (v) {
                kv::x25519Using(*v, next, k, u);
            } else {
                kv::x25519(next, k, u);
            }
            // The old k has to move into u before k is overwritten with the result. Swapping these
            // two copies would make u equal the new k and break the chain. The separate output
            // buffer also keeps the inputs intact during the call.
            std::memcpy(u, k, 32);
            std::memcpy(k, next, 32);
            if (i == 1) {
                EXPECT_EQ(hex(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
            }
        }
        // The last value depends on every step before it, so a single wrong result among the 1000
        // multiplications shows up here even though only the first and last are compared.
        EXPECT_EQ(hex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
    }
}

// Arbitrary 32-byte u: curve and twist points, bit 255 set or not, values
// from p upwards, which every variant must read as the portable code does.
TEST_F(X25519Test, EveryVariantMatchesPortableCodeAndReferenceOnRandomInputs) {
    const uint64_t seed = testSeed();
    SCOPED_TRACE("KV_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const auto vs = x25519Variants();
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        const Bytes k = randomBytes(rng, 32);
        Bytes u = randomBytes(rng, 32);
        // Every sixteenth input is a non-canonical encoding. The low byte runs from 0xed to 0xff,
        // so it never overflows: i = 16 gives 0xee, or p + 1, with bit 255 set. Since 19 is odd,
        // the offset and the top bit cycle independently, and 1000 iterations reach all 38
        // combinations.
        if (i % 16 == 0) {
            u[0] = uint8_t(0xed + i / 16 % 19);  // p .. p + 18
            std::memset(u.data() + 1, 0xff, 30);
            u[31] = i % 32 == 0 ? 0x7f : 0xff;  // and with bit 255 set
        }
        // Runs after the block above and replaces its value for i = 0. Index 2 gives 0xec, 0xff
        // bytes and a final 0x7f, which is p - 1; index 4 gives 2^255 - 1; index 5 keeps 0xff at
        // the top, so bit 255 is set too.
        if (i < 6) {
            // 0, 1, p - 1, p + 1 (small order or unreduced), and all ones.
            const uint8_t low[6] = {0, 1, 0xec, 0xee, 0xff, 0xff};
            std::memset(u.data(), i < 2 ? 0 : 0xff, 32);
            u[0] = low[i];
            if (i >= 2 && i < 5) u[31] = 0x7f;
        }
        uint8_t ours[32], portable[32], reference[32];
        kv::x25519(ours, k.data(), u.data());
        kv::x25519Portable(portable, k.data(), u.data());
        // libsodium reports an error when the result is all zero, while the project's functions
        // return nothing and are expected to write the zeros. Filling the reference with zeros
        // turns that case into an ordinary comparison.
        if (crypto_scalarmult(reference, k.data(), u.data()) != 0) {
            std::memset(reference, 0, 32);  // small-order input
        }
        // Dispatch and the portable code are tied to libsodium first, so the variant loop can use
        // the portable result as its yardstick.
        ASSERT_EQ(hex(ours, 32), hex(reference, 32));
        ASSERT_EQ(hex(portable, 32), hex(reference, 32));
        for (const auto& v : vs) {
            SCOPED_TRACE(v.name);
            kv::x25519Using(v, ours, k.data(), u.data());
            ASSERT_EQ(hex(ours, 32), hex(portable, 32));
            // Bit 255 is ignored: flipping it changes nothing.
            Bytes flipped = u;
            flipped[31] ^= 0x80;
            kv::x25519Using(v, ours, k.data(), flipped.data());
            ASSERT_EQ(hex(ours, 32), hex(portable, 32));
        }
        // The fixed-base function has its own entry point, so it is checked separately with the
        // same scalar.
        kv::x25519Base(ours, k.data());
        crypto_scalarmult_base(reference, k.data());
        ASSERT_EQ(hex(ours, 32), hex(reference, 32));
    }
}

// The radix 2^64 operations and encoding against the five-limb arithmetic,
// on values whose carries and borrows ripple through every word and wrap
// past 2^256 twice (f = g = 2^256 - 1 in a sum, 0 - (2^256 - 1),
// (2^256 - 1) 121665 + 121664), and encodings of p up to 2^256 - 1: inputs
// the ladder meets far too rarely for random tests.
class X25519AdxFieldTest : public ::testing::Test {
protected:
    // Four 64-bit words, least significant first. Values need not be below p: anything up to 2^256
    // - 1 is a legal input to these operations.
    typedef std::array<uint64_t, 4> Words;

    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the adx field operations are
        // never fetched or executed on a machine that lacks them.
        if (!hasX25519Variant("adx")) GTEST_SKIP() << "adx variant: not on this CPU or not built";
    }

    // The canonical bytes of a 256-bit value modulo p, by the five-limb code.
    static std::string model(const kv::fe25519::Fe& f) {
        uint8_t b[32];
        kv::fe25519::toBytes(b, f);
        return hex(b, 32);
    }
    // Converts without losing the top bit. Because 2^255 equals 19 modulo p, bit 255 is added back
    // as 19: 2^256 - 1 splits into 2^255 - 1 plus 19, which is 37 modulo p. The copy into bytes
    // relies on a little-endian machine.
    static kv::fe25519::Fe toFe(const Words& w) {
        uint8_t b[32];
        std::memcpy(b, w.data(), 32);
        kv::fe25519::Fe f, top = {{19 * (w[3] >> 63), 0, 0, 0, 0}};
        kv::fe25519::fromBytes(f, b);  // drops bit 255, worth 19
        kv::fe25519::add(f, f, top);
        return f;
    }
    // The radix 2^64 operations may return any representative of the residue, so outputs are
    // brought to canonical bytes before comparing. Comparing raw words would reject correct but
    // unreduced results.
    static std::string reduced(const Words& w) { return model(toFe(w)); }

    static std::vector<Words> edgeValues() {
        // M is a word of all ones and H has only its top bit set. Since M is 2^64 - 1, the low
        // word of p, 2^64 - 19, is written M - 18, and that of 2p, 2^64 - 38, is M - 37.
        const uint64_t M = ~uint64_t(0), H = uint64_t(1) << 63;
        std::vector<Words> v = {
            {0, 0, 0, 0}, {1, 0, 0, 0}, {19, 0, 0, 0}, {38, 0, 0, 0},
            {121664, 0, 0, 0}, {121665, 0, 0, 0},
            {M - 19, M, M, M >> 1},  // p - 1
            {M - 18, M, M, M >> 1},  // p
            {M - 17, M, M, M >> 1},  // p + 1
            {M, M, M, M >> 1},       // 2^255 - 1
            {0, 0, 0, H},            // 2^255
            {M - 37, M, M, M},       // 2p
            {M - 38, M, M, M},       // 2^256 - 39
            {M - 37 + 1, M, M, M},   // 2^256 - 37
            {M, M, M, M},            // 2^256 - 1
            {0, M, 0, M}, {M, 0, M, 0}, {0, 0, 0, M}, {M, 0, 0, 0},
            // Its square's cross products carry out of word 5 on the OF chain.
            {0, H + 1, M, 1},
        };
        std::mt19937_64 rng(testSeed() + 4);
        // Braced initialisers are evaluated left to right, so the four draws land in the words in
        // a fixed order and the values stay reproducible.
        for (int i = 0; i < 16; ++i) v.push_back({rng(), rng(), rng(), rng()});
        return v;
    }
};

TEST_F(X25519AdxFieldTest, OperationsMatchTheFiveLimbArithmetic) {
    const kv::X25519AdxFieldOps& ops = kv::x25519AdxFieldOps();
    const auto values = edgeValues();
    // Single-operand operations are checked once per value, the others on every ordered pair. The
    // order matters for subtraction and for mulSmallAdd, where f is multiplied and g only added.
    for (size_t i = 0; i < values.size(); ++i) {
        const Words& f = values[i];
        const kv::fe25519::Fe ff = toFe(f);
        Words h;
        kv::fe25519::Fe e;
        uint8_t encoded[32];
        ops.toBytes(encoded, f.data());
        // toBytes must reduce fully: for p the expected bytes are zero, and for 2^256 - 1 they
        // encode 37.
        ASSERT_EQ(hex(encoded, 32), reduced(f)) << "toBytes, value " << i;
        ops.sq(h.data(), f.data());
        kv::fe25519::sq(e, ff);
        ASSERT_EQ(reduced(h), model(e)) << "sq, value " << i;
        for (size_t j = 0; j < values.size(); ++j) {
            const Words& g = values[j];
            const kv::fe25519::Fe gg = toFe(g);
            SCOPED_TRACE("values " + std::to_string(i) + ", " + std::to_string(j));
            ops.mul(h.data(), f.data(), g.data());
            kv::fe25519::mul(e, ff, gg);
            ASSERT_EQ(reduced(h), model(e)) << "mul";
            ops.add(h.data(), f.data(), g.data());
            kv::fe25519::add(e, ff, gg);
            ASSERT_EQ(reduced(h), model(e)) << "add";
            ops.sub(h.data(), f.data(), g.data());
            kv::fe25519::sub(e, ff, gg);
            ASSERT_EQ(reduced(h), model(e)) << "sub";
            Words sum;
            // Computes the sum and the difference in one call. Here e still holds the five-limb
            // difference from the line above, so h is checked before e is overwritten with the
            // sum.
            ops.addSub(sum.data(), h.data(), f.data(), g.data());
            ASSERT_EQ(reduced(h), model(e)) << "addSub, difference";
            kv::fe25519::add(e, ff, gg);
            ASSERT_EQ(reduced(sum), model(e)) << "addSub, sum";
            // Computes f * 121665 + g. The factor is built into the radix 2^64 version but is an
            // argument of the five-limb one.
            ops.mulSmallAdd(h.data(), f.data(), g.data());
            kv::fe25519::mulSmallAdd(e, ff, 121665, gg);
            ASSERT_EQ(reduced(h), model(e)) << "mulSmallAdd";
        }
    }
}

// ---- Ed25519 ---------------------------------------------------------------

class Ed25519Test : public ReferenceLibrary {};

TEST_F(Ed25519Test, ReproducesPublishedVectors) {
    struct Case {
        const char* label;
        const char* seed;
        const char* pub;
        const char* message;
        const char* signature;
    };
    const Case cases[] = {
        {"test 1 (empty message)",
         "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"test 2 (one byte)", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"test 3 (two bytes)", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes seed = unhex(c.seed), msg = unhex(c.message);
        uint8_t pub[32], sig[64], refPub[32], refSk[64], refSig[64];
        // The public key is derived first because sign takes it as an input next to the seed.
        Ed25519::publicFromSeed(pub, seed.data());
        EXPECT_EQ(hex(pub, 32), c.pub);
        Ed25519::sign(sig, msg.data(), msg.size(), seed.data(), pub);
        EXPECT_EQ(hex(sig, 64), c.signature);
        EXPECT_TRUE(Ed25519::verify(sig, msg.data(), msg.size(), pub));

        // libsodium's 64-byte secret key is the seed followed by the public key, so the seed alone
        // is enough to rebuild the same signer. Ed25519 signing is deterministic, which is why the
        // signatures can be compared byte for byte.
        crypto_sign_seed_keypair(refPub, refSk, seed.data());
        crypto_sign_detached(refSig, nullptr, msg.data(), msg.size(), refSk);
        EXPECT_EQ(hex(refPub, 32), c.pub);
        EXPECT_EQ(hex(refSig, 64), c.signature);
    }
}

TEST_F(Ed25519Test, MatchesReferenceOnRandomKeys) {
    const uint64_t seed = testSeed();
    SCOPED_TRACE("KV_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed + 1);
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        const Bytes keySeed = randomBytes(rng, 32);
        // Lengths run from 0 to 199 bytes, so empty messages and messages longer than one 128-byte
        // SHA-512 block both occur.
        const Bytes msg = randomBytes(rng, size_t(rng() % 200));
        uint8_t pub[32], sig[64], refPub[32], refSk[64], refSig[64];
        Ed25519::publicFromSeed(pub, keySeed.data());
        crypto_sign_seed_keypair(refPub, refSk, keySeed.data());
        ASSERT_EQ(hex(pub, 32), hex(refPub, 32));
        Ed25519::sign(sig, msg.data(), msg.size(), keySeed.data(), pub);
        crypto_sign_detached(refSig, nullptr, msg.data(), msg.size(), refSk);
        ASSERT_EQ(hex(sig, 64), hex(refSig, 64));
        ASSERT_TRUE(Ed25519::verify(sig, msg.data(), msg.size(), pub));

        // A flipped bit anywhere in the signature or the key: same verdict as
        // the reference (always a rejection, bar a flip of no consequence).
        const unsigned bit = unsigned(rng() % 512);
        sig[bit / 8] ^= uint8_t(1 << (bit % 8));
        // Compares verdicts instead of demanding a rejection, so the two implementations also have
        // to agree on borderline encodings.
        ASSERT_EQ(Ed25519::verify(sig, msg.data(), msg.size(), pub),
                  crypto_sign_verify_detached(sig, msg.data(), msg.size(), pub) == 0);
        // Flipping the same bit again restores the signature, leaving the key as the only altered
        // input in the next check.
        sig[bit / 8] ^= uint8_t(1 << (bit % 8));
        // The bit number is folded into the 32-byte key. Bit 300 flips bit 4 of signature byte 37,
        // then bit 44 of the key, which is bit 4 of byte 5; the mask is unchanged because 256 is a
        // multiple of 8.
        pub[bit % 256 / 8] ^= uint8_t(1 << (bit % 8));
        ASSERT_EQ(Ed25519::verify(sig, msg.data(), msg.size(), pub),
                  crypto_sign_verify_detached(sig, msg.data(), msg.size(), pub) == 0);
    }
}

// Malformed signatures and keys, each also rejected by the reference.
TEST_F(Ed25519Test, RejectsMalformedSignaturesAndKeys) {
    const Bytes seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const uint8_t msg[3] = {1, 2, 3};
    uint8_t pub[32], good[64];
    Ed25519::publicFromSeed(pub, seed.data());
    Ed25519::sign(good, msg, sizeof(msg), seed.data(), pub);

    // The group order L in little-endian form, 2^252 plus a smaller term, as S is encoded in a
    // signature.
    const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    const Bytes identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    const Bytes orderEight = unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
    // The low 255 bits are p - 1, so y is -1, the point of order 2 with x = 0; bit 255 then claims
    // a negative x.
    const Bytes orderTwoUnreduced = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    // Encodes p + 1, which reduces to y = 1, the identity.
    const Bytes oneUnreduced = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    // y = 2 has no x on the curve.
    const Bytes notOnCurve = unhex("0200000000000000000000000000000000000000000000000000000000000000");

    struct Case {
        const char* label;
        Bytes sig;
        Bytes key;
    };
    std::vector<Case> cases;
    const Bytes goodSig(good, good + 64), goodKey(pub, pub + 32);
    // Replaces the first 32 bytes, the R half, and keeps S. It works on a copy, so the cases do
    // not affect each other.
    auto withR = [&](const Bytes& r) {
        Bytes s = goodSig;
        std::copy(r.begin(), r.end(), s.begin());
        return s;
    };
    {
        // S + L: the same residue, but not the canonical encoding.
        Bytes s = goodSig;
        // Adds L to S byte by byte from the least significant end. S is below L, so the sum stays
        // under 2^254 and no carry leaves the last byte. The verification equation would still
        // hold for this S, which leaves the range check as the only reason to refuse it.
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            carry += s[32 + i] + order[i];
            s[32 + i] = uint8_t(carry);
            carry >>= 8;
        }
        cases.push_back({"S not below the group order", s, goodKey});
    }
    {
        Bytes s = goodSig;
        std::copy(order.begin(), order.end(), s.begin() + 32);
        cases.push_back({"S equal to the group order", s, goodKey});
    }
    cases.push_back({"R the identity", withR(identity), goodKey});
    cases.push_back({"R of order 8", withR(orderEight), goodKey});
    cases.push_back({"R of order 2, sign bit set", withR(orderTwoUnreduced), goodKey});
    cases.push_back({"key the identity", goodSig, identity});
    cases.push_back({"key of order 8", goodSig, orderEight});
    cases.push_back({"key 1 + p (non-canonical identity)", goodSig, oneUnreduced});
    cases.push_back({"key not on the curve", goodSig, notOnCurve});
    {
        Bytes k = notOnCurve;
        k[31] |= 0x80;
        cases.push_back({"key not on the curve, sign bit set", goodSig, k});
    }
    {
        // The identity has x = 0, which has no negative counterpart, so a set sign bit makes the
        // encoding invalid.
        Bytes k = identity;
        k[31] |= 0x80;
        cases.push_back({"key x = 0 with sign bit set", goodSig, k});
    }
    {
        // y = 3 is on the curve; 3 + p encodes it non-canonically.
        cases.push_back({"key y = 3 + p", goodSig,
                         unhex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")});
    }
    {
        // Selects the negated point, a valid key that does not belong to this signature.
        Bytes k = goodKey;
        k[31] ^= 0x80;
        cases.push_back({"key with the sign of x flipped", goodSig, k});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(Ed25519::verify(c.sig.data(), msg, sizeof(msg), c.key.data()));
        EXPECT_NE(crypto_sign_verify_detached(c.sig.data(), msg, sizeof(msg), c.key.data()), 0);
    }
    // The untouched signature still verifies, so the rejections above come from the alterations
    // and not from a bad starting point.
    EXPECT_TRUE(Ed25519::verify(good, msg, sizeof(msg), pub));
}

TEST_F(Ed25519Test, ScalarArithmeticMatchesReference) {
    const uint64_t seed = testSeed();
    SCOPED_TRACE("KV_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed + 2);
    const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    std::vector<Bytes> wide;  // 64-byte inputs
    wide.push_back(Bytes(64, 0));
    wide.push_back(Bytes(64, 0xff));
    for (int m = -1; m <= 1; ++m) {  // L - 1, L, L + 1
        Bytes x(64, 0);
        std::copy(order.begin(), order.end(), x.begin());
        // The low byte of L is 0xed, so adding -1 or 1 gives 0xec or 0xee without borrow or carry.
        // The three inputs must reduce to L - 1, 0 and 1.
        x[0] = uint8_t(x[0] + m);
        wide.push_back(x);
    }
    for (int i = 0; i < 300; ++i) wide.push_back(randomBytes(rng, 64));
    for (size_t i = 0; i < wide.size(); ++i) {
        SCOPED_TRACE("input " + std::to_string(i) + " " + hex(wide[i]));
        uint8_t ours[32], reference[32];
        Ed25519::reduceScalar(ours, wide[i].data());
        crypto_core_ed25519_scalar_reduce(reference, wide[i].data());
        ASSERT_EQ(hex(ours, 32), hex(reference, 32));

        // a * b + c with the halves of two inputs, against the reference's
        // separate product and sum of reduced scalars.
        const Bytes& other = wide[(i * 7 + 3) % wide.size()];
        uint8_t a[32], b[32], c[32], ra[32], rb[32], rc[32], prod[32];
        std::memcpy(a, wide[i].data(), 32);
        std::memcpy(b, wide[i].data() + 32, 32);
        std::memcpy(c, other.data(), 32);
        // The operands are passed as raw 256-bit values that may exceed L, so this also tests the
        // reduction of oversized inputs.
        Ed25519::mulAddScalar(ours, a, b, c);
        // Only the low half is overwritten for each operand. The high half has to stay zero, since
        // libsodium reduces the full 64 bytes.
        uint8_t pad[64] = {0};
        std::memcpy(pad, a, 32);
        crypto_core_ed25519_scalar_reduce(ra, pad);
        std::memcpy(pad, b, 32);
        crypto_core_ed25519_scalar_reduce(rb, pad);
        std::memcpy(pad, c, 32);
        crypto_core_ed25519_scalar_reduce(rc, pad);
        crypto_core_ed25519_scalar_mul(prod, ra, rb);
        crypto_core_ed25519_scalar_add(reference, prod, rc);
        ASSERT_EQ(hex(ours, 32), hex(reference, 32));
    }
}

// ---- Crypto25519 -----------------------------------------------------------

class Crypto25519Test : public ReferenceLibrary {
protected:
    // Each test gets new key pairs, made without testSeed, so KV_TEST_SEED does not reproduce
    // them. What the tests assert has to hold for whatever keys come out.
    void SetUp() override {
        Crypto25519::generate(alicePub_, alicePriv_);
        Crypto25519::generate(bobPub_, bobPriv_);
    }

    // Both keys are two 32-byte halves: X25519 first, Ed25519 second. The private halves are the
    // X25519 scalar and the Ed25519 seed, which is why the tests offset by 32 when they call the
    // signing functions.
    uint8_t alicePub_[64], alicePriv_[64], bobPub_[64], bobPriv_[64];
};

TEST_F(Crypto25519Test, GenerateDerivesBothPublicHalves) {
    uint8_t x[32], edPub[32], edSk[64];
    crypto_scalarmult_base(x, alicePriv_);
    crypto_sign_seed_keypair(edPub, edSk, alicePriv_ + 32);
    EXPECT_EQ(hex(alicePub_, 32), hex(x, 32));
    EXPECT_EQ(hex(alicePub_ + 32, 32), hex(edPub, 32));
    EXPECT_NE(hex(alicePriv_, 64), hex(bobPriv_, 64));
    // The two private halves must differ, so that one secret does not serve both key agreement and
    // signing.
    EXPECT_NE(hex(alicePriv_, 32), hex(alicePriv_ + 32, 32));
}

// keyLength bytes of SHA-512(s), SHA-512(SHA-512(s)), ... built from the reference.
TEST_F(Crypto25519Test, AgreeGivesTheHashChainOfTheSharedSecret) {
    uint8_t s[32];
    ASSERT_EQ(crypto_scalarmult(s, alicePriv_, bobPub_), 0);
    Bytes chain;
    uint8_t d[64];
    crypto_hash_sha512(d, s, 32);
    // Four digests of 64 bytes make 256 bytes, exactly the longest key requested below. A longer
    // length in that list needs more rounds here.
    for (int i = 0; i < 4; ++i) {
        chain.insert(chain.end(), d, d + 64);
        crypto_hash_sha512(d, d, 64);
    }
    // The lengths sit around the digest boundaries at 64 and 128. For 65, the key is the whole
    // first digest plus the first byte of the second.
    for (unsigned length : {0u, 1u, 32u, 63u, 64u, 65u, 100u, 128u, 129u, 256u}) {
        SCOPED_TRACE("keyLength " + std::to_string(length));
        // One extra byte acts as a guard behind the key and keeps data() non-null for length 0.
        // The two fill values differ, so bytes that agree left unwritten would not match between
        // the two sides.
        Bytes aliceKey(length + 1, 0xa5), bobKey(length + 1, 0x5a);
        Crypto25519::agree(alicePriv_, bobPub_, aliceKey.data(), length);
        Crypto25519::agree(bobPriv_, alicePub_, bobKey.data(), length);
        EXPECT_EQ(aliceKey[length], 0xa5) << "wrote past keyLength";
        aliceKey.pop_back();
        bobKey.pop_back();
        EXPECT_EQ(hex(aliceKey), hex(bobKey));
        EXPECT_EQ(hex(aliceKey), hex(chain.data(), length));
    }
}

TEST_F(Crypto25519Test, SignatureIsEd25519OverTheDigestFollowedByTheDigest) {
    const char data[] = "a datagram worth signing";
    uint8_t sig[96], digest[64], edSk[64], edPub[32], refSig[64];
    // sizeof counts the terminating zero, so 25 bytes are signed; the digest and verify calls use
    // the same length.
    Crypto25519::sign(alicePriv_, alicePub_, data, sizeof(data), sig);
    crypto_hash_sha512(digest, reinterpret_cast<const uint8_t*>(data), sizeof(data));
    crypto_sign_seed_keypair(edPub, edSk, alicePriv_ + 32);
    // Only the first 32 bytes of the SHA-512 digest are signed, and those same bytes follow the
    // 64-byte signature to make 96 in total.
    crypto_sign_detached(refSig, nullptr, digest, 32, edSk);
    EXPECT_EQ(hex(sig, 64), hex(refSig, 64));
    EXPECT_EQ(hex(sig + 64, 32), hex(digest, 32));
    EXPECT_TRUE(Crypto25519::verify(alicePub_, data, sizeof(data), sig));
}

TEST_F(Crypto25519Test, VerifyRejectsEveryAlteration) {
    std::mt19937_64 rng(testSeed() + 3);
    const Bytes data = randomBytes(rng, 300);
    uint8_t sig[96];
    Crypto25519::sign(alicePriv_, alicePub_, data.data(), unsigned(data.size()), sig);
    ASSERT_TRUE(Crypto25519::verify(alicePub_, data.data(), unsigned(data.size()), sig));

    // The trailing digest: the Ed25519 part stays valid for the true digest,
    // so only the digest comparison can catch these.
    uint8_t digest[64];
    crypto_hash_sha512(digest, data.data(), data.size());
    // Confirms with libsodium that the Ed25519 part really is valid for the true digest; without
    // this the next loop could pass for another reason.
    ASSERT_EQ(crypto_sign_verify_detached(sig, digest, 32, alicePub_ + 32), 0);
    for (unsigned pos : {64u, 77u, 95u}) {
        SCOPED_TRACE("signature byte " + std::to_string(pos));
        uint8_t bad[96];
        std::memcpy(bad, sig, 96);
        bad[pos] ^= 0x01;
        EXPECT_FALSE(Crypto25519::verify(alicePub_, data.data(), unsigned(data.size()), bad));
    }
    // Covers the first and last byte of R and of S.
    for (unsigned pos : {0u, 31u, 32u, 63u}) {
        SCOPED_TRACE("signature byte " + std::to_string(pos));
        uint8_t bad[96];
        std::memcpy(bad, sig, 96);
        bad[pos] ^= 0x40;
        EXPECT_FALSE(Crypto25519::verify(alicePub_, data.data(), unsigned(data.size()), bad));
    }
    for (size_t pos : {size_t(0), size_t(150), data.size() - 1}) {
        SCOPED_TRACE("data byte " + std::to_string(pos));
        Bytes changed = data;
        changed[pos] ^= 0x01;
        EXPECT_FALSE(Crypto25519::verify(alicePub_, changed.data(), unsigned(changed.size()), sig));
    }
    // Drops the last byte of data, so a signature must not carry over to a prefix of the signed
    // message.
    EXPECT_FALSE(Crypto25519::verify(alicePub_, data.data(), unsigned(data.size() - 1), sig));
    EXPECT_FALSE(Crypto25519::verify(bobPub_, data.data(), unsigned(data.size()), sig));

    uint8_t notAPoint[64];
    std::memcpy(notAPoint, alicePub_, 64);
    // Replaces only the Ed25519 half of the public key and leaves the X25519 half intact, so the
    // refusal has to come from decoding the signing key.
    std::memset(notAPoint + 32, 0, 32);
    notAPoint[32] = 2;  // y = 2 has no x on the curve
    EXPECT_FALSE(Crypto25519::verify(notAPoint, data.data(), unsigned(data.size()), sig));
}

TEST_F(Crypto25519Test, SignsAndVerifiesEmptyData) {
    uint8_t sig[96];
    // A null pointer with length 0 is accepted input: the signature then covers the digest of no
    // data and is still bound to the signer's key, as the check with the other public key shows.
    Crypto25519::sign(bobPriv_, bobPub_, nullptr, 0, sig);
    EXPECT_TRUE(Crypto25519::verify(bobPub_, nullptr, 0, sig));
    EXPECT_FALSE(Crypto25519::verify(alicePub_, nullptr, 0, sig));
}

}  // namespace
