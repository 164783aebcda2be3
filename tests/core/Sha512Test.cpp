/*
 * Compares the SHA-512 code with fixed digests and with libsodium's crypto_hash_sha512, which
 * serves as the independent reference. Digests are compared as hex strings, so a mismatch prints
 * readably. The fixed vectors are run through the reference as well, which is what lets the random
 * tests rely on it for expected values. Those tests seed their generators from testSeed with
 * different increments and put the seed in the failure trace, so a failing run can be repeated.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/SHA512.hpp"
#include "core/SHA512Dispatch.hpp"
#include "core/Utils.hpp"

namespace {

using kv::SHA512;

// Fixed by default; KV_TEST_SEED replays another run.
uint64_t testSeed() {
    const char* env = std::getenv("KV_TEST_SEED");
    // Base 0 lets strtoull accept decimal, 0x-prefixed hex and leading-zero octal, so 010 means 8.
    // Text with no leading number yields 0, which is then used as the seed.
    return env ? std::strtoull(env, nullptr, 0) : 0x5348413531324bULL;
}

std::string hashHex(const std::vector<uint8_t>& data) {
    uint8_t digest[64];
    SHA512::hash(digest, data.data(), unsigned(data.size()));
    return kv::Utils::toHex(digest, 64);
}

std::string referenceHex(const std::vector<uint8_t>& data) {
    uint8_t digest[64];
    crypto_hash_sha512(digest, data.data(), data.size());
    return kv::Utils::toHex(digest, 64);
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Sha512Test, ReproducesPublishedVectors) {
    struct Case {
        const char* label;
        std::vector<uint8_t> message;
        const char* digest;
    };
    // The 896-bit message is 112 bytes: with the 0x80 byte and the 16-byte length field it needs
    // 129, one more than a 128-byte block, so padding takes a second block. A million bytes is
    // 7812 full blocks plus a 64-byte tail.
    const Case cases[] = {
        {"empty", {},
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", bytesOf("abc"),
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"896-bit two-block message",
         bytesOf("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                 "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {"one million a", std::vector<uint8_t>(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    size_t count = 0;
    const kv::Sha512Variant* vs = kv::sha512Variants(&count);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(hashHex(c.message), c.digest);
        EXPECT_EQ(referenceHex(c.message), c.digest);
        for (size_t i = 0; i < count; ++i) {
            uint8_t digest[64];
            kv::sha512HashWith(vs[i], digest, c.message.data(), c.message.size());
            EXPECT_EQ(kv::Utils::toHex(digest, 64), c.digest) << vs[i].name;
            kv::sha512OneShotWith(vs[i], digest, c.message.data(), c.message.size());
            EXPECT_EQ(kv::Utils::toHex(digest, 64), c.digest) << vs[i].name << " one-shot";
        }
    }
}

// Every length through the padding edges (111/112 and 239/240 bytes decide
// whether the length field spills into another block), then random lengths.
TEST(Sha512Test, MatchesReferenceOverLengths) {
    const uint64_t seed = testSeed();
    SCOPED_TRACE("KV_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<unsigned> lengths;
    for (unsigned n = 0; n <= 300; ++n) lengths.push_back(n);
    for (int i = 0; i < 200; ++i) lengths.push_back(unsigned(rng() % 4097));
    for (unsigned n : lengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        std::vector<uint8_t> data(n);  // exact size, so ASan sees an over-read
        for (auto& b : data) b = uint8_t(rng());
        ASSERT_EQ(hashHex(data), referenceHex(data));
    }
}

// Each variant built and supported here, forced, against the portable one
// and the reference library, incrementally and one-shot: every length
// 0..4096 (runs of one, two and four blocks, and tails that pad into one
// block or two, take different code) at a start offset that cycles through
// all 64 alignments, from exact-size copies.
TEST(Sha512Test, EveryVariantMatchesPortableCodeAtEveryLengthAndAlignment) {
    size_t count = 0;
    const kv::Sha512Variant* vs = kv::sha512Variants(&count);
    ASSERT_GT(count, 0u);
    // The list order matters: the portable code must come first, as it is the baseline below, and
    // the active variant must be last.
    EXPECT_STREQ(vs[0].name, "portable");
    EXPECT_STREQ(kv::sha512Active().name, vs[count - 1].name);
    for (const char* name : {"portable", "bmi2", "avx2", "avx512"}) {
        bool found = false;
        for (size_t i = 0; i < count; ++i) found = found || std::strcmp(vs[i].name, name) == 0;
        std::cout << "SHA-512 variant " << name
                  << (found ? ": tested" : ": skipped, not on this CPU or not built") << "\n";
    }
    const uint64_t seed = testSeed();
    SCOPED_TRACE("KV_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed + 2);
    for (size_t i = 0; i < count; ++i) {
        int failures = 0;
        // Stops a variant after five failures, so a broken one does not log thousands of lines;
        // the next variant starts counting from zero again.
        for (size_t n = 0; n <= 4096 && failures < 5; ++n) {
            // For n = 70 the offset is 6 and buf holds 76 bytes, so the message ends exactly where
            // the buffer does and an over-read leaves the vector's elements.
            const size_t offset = n % 64;
            std::vector<uint8_t> buf(offset + n);
            for (auto& b : buf) b = uint8_t(rng());
            const std::vector<uint8_t> msg(buf.begin() + long(offset), buf.end());
            uint8_t forced[64], oneShot[64], portable[64];
            kv::sha512HashWith(vs[i], forced, buf.data() + offset, n);
            kv::sha512OneShotWith(vs[i], oneShot, buf.data() + offset, n);
            // When i is 0 this compares the portable code with itself on a separate copy of the
            // message; the reference check below still gives an independent answer.
            kv::sha512HashWith(vs[0], portable, msg.data(), n);
            const std::string expected = kv::Utils::toHex(portable, 64);
            if (kv::Utils::toHex(forced, 64) != expected || kv::Utils::toHex(oneShot, 64) != expected ||
                expected != referenceHex(msg)) {
                ADD_FAILURE() << vs[i].name << " length " << n << " offset " << offset;
                ++failures;
            }
        }
    }
}

// Any split of the input into update calls gives the one-shot digest.
TEST(Sha512Test, IncrementalSplitsAgreeWithOneShot) {
    const uint64_t seed = testSeed();
    SCOPED_TRACE("KV_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed + 1);
    SHA512 h;  // reused across cases: finish must leave it ready for the next message
    for (unsigned n : {0u, 1u, 111u, 112u, 127u, 128u, 129u, 255u, 256u, 1000u, 4096u}) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = uint8_t(rng());
        const std::string expected = referenceHex(data);
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE("length " + std::to_string(n) + " trial " + std::to_string(trial));
            size_t pos = 0;
            // With n = 0 the loop is skipped and finish runs with no update at all. Trial 0 feeds
            // single bytes; later trials draw 0 to 8 or 0 to 299 bytes, and a zero draw leaves pos
            // where it was.
            while (pos < n) {
                // Mostly short pieces, some long, including empty updates.
                size_t piece = trial == 0 ? 1 : size_t(rng() % (rng() % 2 ? 9 : 300));
                // Clamping keeps the pieces adding up to n: at n = 129 and pos = 120, a draw of
                // 200 becomes 9.
                if (piece > n - pos) piece = n - pos;
                h.update(data.data() + pos, piece);
                pos += piece;
            }
            uint8_t digest[64];
            h.finish(digest);
            ASSERT_EQ(kv::Utils::toHex(digest, 64), expected);
        }
    }
}

TEST(Sha512Test, ResetDiscardsPendingInput) {
    SHA512 h;
    // Seven bytes cannot fill a 128-byte block, so they are still pending when reset is called; if
    // they survived it, the digest would differ from that of abc alone.
    h.update("garbage", 7);
    h.reset();
    h.update("abc", 3);
    uint8_t digest[64];
    h.finish(digest);
    EXPECT_EQ(kv::Utils::toHex(digest, 64), referenceHex(bytesOf("abc")));
}

}  // namespace
