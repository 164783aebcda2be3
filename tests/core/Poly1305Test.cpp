#include "core/Poly1305.hpp"
#include "core/Poly1305Dispatch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

uint64_t testSeed() {
    static const uint64_t seed = [] {
        const char* env = std::getenv("KV_TEST_SEED");
        uint64_t s = env ? std::strtoull(env, nullptr, 0) : 0x9013051305ULL;
        std::cout << "Poly1305Test seed: KV_TEST_SEED=" << s << "\n";
        return s;
    }();
    return seed;
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Exact-size copies so the address sanitizer sees a read past either end.
Bytes tagOf(const Bytes& message, const Bytes& key) {
    std::vector<uint8_t> msg(message);
    std::vector<uint8_t> k(key);
    Bytes tag(Poly1305::TAG_LEN);
    Poly1305::compute(tag.data(), msg.empty() ? nullptr : msg.data(), unsigned(msg.size()),
                      k.data());
    return tag;
}

Bytes variantTag(const Poly1305Variant& v, const uint8_t* message, size_t length, const Bytes& key) {
    Bytes tag(Poly1305::TAG_LEN);
    poly1305Compute(v, tag.data(), message, length, key.data());
    return tag;
}

std::vector<Poly1305Variant> variants() {
    size_t count = 0;
    const Poly1305Variant* v = poly1305Variants(&count);
    return std::vector<Poly1305Variant>(v, v + count);
}

Bytes referenceTag(const Bytes& message, const Bytes& key) {
    Bytes tag(16);
    const uint8_t dummy = 0;
    crypto_onetimeauth_poly1305(tag.data(), message.empty() ? &dummy : message.data(),
                                message.size(), key.data());
    return tag;
}

// The worked example of the standard and its published edge cases, where the
// accumulator lands on or just past the modulus and carries run through
// every limb; the ripple row (r = 1, so h is just the sum of the blocks)
// loses 2^128 if the last carry of a reduction is dropped, and its tag was
// confirmed with the reference library.
TEST(Poly1305Test, MatchesPublishedVectors) {
    const struct {
        const char* label;
        const char* key;
        const char* message;
        const char* tag;
    } rows[] = {
        {"worked example",
         "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
         "43727970746f6772617068696320466f72756d2052657365617263682047726f7570",
         "a8061dc1305136c6c22b8baf0c0127a9"},
        {"h reaches p: tag wraps",
         "0200000000000000000000000000000000000000000000000000000000000000",
         "ffffffffffffffffffffffffffffffff", "03000000000000000000000000000000"},
        {"s addition wraps mod 2^128",
         "02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
         "02000000000000000000000000000000", "03000000000000000000000000000000"},
        {"carry through all limbs",
         "0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff"
         "11000000000000000000000000000000",
         "05000000000000000000000000000000"},
        {"h equals p exactly",
         "0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe"
         "01010101010101010101010101010101",
         "00000000000000000000000000000000"},
        {"reduction carry ripples into the top limb",
         "0100000000000000000000000000000000000000000000000000000000000000",
         "ffffffffffffffffffffffffffffffff00000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000",
         "09000000000000000000000000000000"},
        {"h just below 2^130",
         "0200000000000000000000000000000000000000000000000000000000000000",
         "fdffffffffffffffffffffffffffffff", "faffffffffffffffffffffffffffffff"},
        {"reduction of a large product",
         "0100000000000000040000000000000000000000000000000000000000000000",
         "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000"
         "0000000000000000000000000000000001000000000000000000000000000000",
         "14000000000000005500000000000000"},
        {"same, one block shorter",
         "0100000000000000040000000000000000000000000000000000000000000000",
         "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000"
         "00000000000000000000000000000000",
         "13000000000000000000000000000000"},
    };
    ASSERT_GE(sodium_init(), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes key = fromHex(row.key), msg = fromHex(row.message);
        EXPECT_EQ(tagOf(msg, key), fromHex(row.tag));
        EXPECT_EQ(referenceTag(msg, key), fromHex(row.tag));
        // The vector variants see these rows only repeated up to their
        // minimum length: each copy but the last still carries its blocks.
        for (const auto& v : variants()) {
            SCOPED_TRACE(v.name);
            Bytes longMsg;
            while (longMsg.size() < v.minLength + 128 || longMsg.size() % 16 != msg.size() % 16) {
                longMsg.insert(longMsg.end(), msg.begin(), msg.end());
                if (msg.empty()) break;
            }
            EXPECT_EQ(variantTag(v, longMsg.data(), longMsg.size(), key), referenceTag(longMsg, key));
        }
    }
}

// Every length 0..4096 with a fresh random key, then lengths around the
// packet sizes with extreme keys and messages (all bits set that survive
// clamping, all-ones data), where carries and the final subtraction bite.
TEST(Poly1305Test, MatchesReferenceForRandomAndExtremeInputs) {
    ASSERT_GE(sodium_init(), 0);
    SCOPED_TRACE("KV_TEST_SEED=" + std::to_string(testSeed()));
    std::mt19937_64 rng(testSeed());
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    };
    int failures = 0;
    for (size_t length = 0; length <= 4096 && failures < 5; ++length) {
        const Bytes key = random(32), msg = random(length);
        if (tagOf(msg, key) != referenceTag(msg, key)) {
            ADD_FAILURE() << "random input, length " << length;
            ++failures;
        }
    }
    const Bytes ones(32, 0xff);
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1417, 1444, 4096};
    // Pattern bits: 1 key all ones, 2 message all ones, 4 s half zero.
    for (int pattern = 0; pattern < 8; ++pattern) {
        for (size_t length : lengths) {
            Bytes key = pattern & 1 ? ones : random(32);
            if (pattern & 4) std::memset(key.data() + 16, 0, 16);
            Bytes msg = pattern & 2 ? Bytes(length, 0xff) : random(length);
            if (tagOf(msg, key) != referenceTag(msg, key)) {
                ADD_FAILURE() << "pattern " << pattern << ", length " << length;
            }
        }
    }
}

// Each variant built and supported here, forced, against the portable code
// and the reference library: every length 0..4096 at a start offset that
// cycles through all 64 alignments, and every offset for the lengths around
// the vector code's group sizes. Exact-size copies catch over-reads.
TEST(Poly1305Test, EveryVariantMatchesPortableCodeAtEveryLengthAndAlignment) {
    ASSERT_GE(sodium_init(), 0);
    SCOPED_TRACE("KV_TEST_SEED=" + std::to_string(testSeed()));
    const auto vs = variants();
    ASSERT_FALSE(vs.empty());
    EXPECT_STREQ(vs.front().name, "portable");
    EXPECT_STREQ(poly1305Active().name, vs.back().name);
    for (const char* name : {"portable", "avx2", "avx512ifma"}) {
        bool found = false;
        for (const auto& v : vs) found = found || std::strcmp(v.name, name) == 0;
        std::cout << "Poly1305 variant " << name << (found ? ": tested" : ": skipped, not on this CPU or not built") << "\n";
    }
    std::mt19937_64 rng(testSeed() + 1);
    auto check = [&](const Poly1305Variant& v, size_t length, size_t offset) {
        Bytes key(32), buf(offset + length);
        for (auto& x : key) x = uint8_t(rng());
        for (auto& x : buf) x = uint8_t(rng());
        if (rng() % 8 == 0) std::memset(buf.data() + offset, 0xff, length);
        const Bytes msg(buf.begin() + long(offset), buf.end());
        const Bytes expected = variantTag(vs.front(), msg.data(), length, key);
        if (variantTag(v, buf.data() + offset, length, key) != expected ||
            referenceTag(msg, key) != expected) {
            ADD_FAILURE() << v.name << " length " << length << " offset " << offset;
            return false;
        }
        return true;
    };
    for (const auto& v : vs) {
        int failures = 0;
        for (size_t length = 0; length <= 4096 && failures < 5; ++length) {
            if (!check(v, length, length % 64)) ++failures;
        }
        for (size_t length : {size_t(127), size_t(128), size_t(255), size_t(256), size_t(257),
                              size_t(383), size_t(384), size_t(1444)}) {
            for (size_t offset = 0; offset < 64 && failures < 5; ++offset) {
                if (!check(v, length, offset)) ++failures;
            }
        }
    }
}

// Tags over a message and over its prefixes differ, and a single flipped
// bit anywhere changes the tag: the last partial block is not dropped.
TEST(Poly1305Test, EveryMessageBitAndTheLengthAffectTheTag) {
    const Bytes key = fromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    Bytes msg(37);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
    const Bytes base = tagOf(msg, key);
    for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
        Bytes m = msg;
        m[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_NE(tagOf(m, key), base) << "bit " << bit;
    }
    Bytes zeroPadded = msg;
    zeroPadded.push_back(0);
    EXPECT_NE(tagOf(zeroPadded, key), base);
    EXPECT_NE(tagOf(Bytes(msg.begin(), msg.end() - 1), key), base);
}

}  // namespace
}  // namespace kv
