/*
 * Compares the Salsa20 implementations with published vectors and with libsodium, for 12 and 20
 * rounds. The variant tests take their list from salsa20Variants, set up a raw 16-word state with
 * salsa20InitState and call the function that fnFor picks; other checks drive the Salsa20 object.
 * The state carries the block counter from call to call, so tests read it back as well as the
 * output. Expected bytes come from libsodium's stream call where counting starts at zero, and from
 * referenceKeystream where a test needs another start or a long stream to cut up.
 */
#include "core/Salsa20.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/Salsa20Dispatch.hpp"
#include "core/Utils.hpp"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// The static initialiser runs once, so the seed is read and printed a single time however many
// tests ask for it. Base 0 accepts decimal, 0x hex and 0-prefixed octal; text without a leading
// number gives seed 0.
uint64_t testSeed() {
    static const uint64_t seed = [] {
        const char* env = std::getenv("KV_TEST_SEED");
        uint64_t s = env ? std::strtoull(env, nullptr, 0) : 0x5a15a20c0ffeeULL;
        std::cout << "Salsa20Test seed: KV_TEST_SEED=" << s << "\n";
        return s;
    }();
    return seed;
}

std::string seedNote() { return "KV_TEST_SEED=" + std::to_string(testSeed()); }

Bytes fromHex(const std::string& hex) {
    Bytes out;
    // Testing i + 1 instead of subtracting from the size keeps an empty string from underflowing.
    // An odd final digit is dropped, and a pair that does not start as a number makes stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes randomBytes(std::mt19937_64& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

std::vector<Salsa20Variant> variants() {
    size_t count = 0;
    const Salsa20Variant* v = salsa20Variants(&count);
    return std::vector<Salsa20Variant>(v, v + count);
}

Salsa20CryptFn fnFor(const Salsa20Variant& v, int rounds) {
    // Any count other than 12 selects the 20-round function, so callers must pass 12 or 20.
    return rounds == 12 ? v.crypt12 : v.crypt20;
}

// The obvious model: block by block through the reference core function,
// which takes nonce and counter as one 16-byte input and so reaches any
// counter and both key sizes.
Bytes referenceKeystream(int rounds, const Bytes& key, const Bytes& iv, uint64_t counter,
                         size_t blocks) {
    uint8_t k[32];
    // The core function takes 32 key bytes in either case. A 16-byte key is therefore copied into
    // both halves, and the constant changes with the key size; without that change a short key
    // would give the same stream as a long key made of its two copies.
    const bool isLong = key.size() == 32;
    std::memcpy(k, key.data(), 16);
    std::memcpy(k + 16, key.data() + (isLong ? 16 : 0), 16);
    const char* constants = isLong ? "expand 32-byte k" : "expand 16-byte k";
    Bytes out(blocks * 64);
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t input[16];
        std::memcpy(input, iv.data(), 8);
        const uint64_t c = counter + b;
        // The counter fills input bytes 8 to 15 with the least significant byte first. The
        // addition above wraps modulo 2^64, which the wrap test relies on.
        for (int i = 0; i < 8; ++i) input[8 + i] = uint8_t(c >> (8 * i));
        const auto* cs = reinterpret_cast<const unsigned char*>(constants);
        if (rounds == 12) {
            crypto_core_salsa2012(out.data() + 64 * b, input, k, cs);
        } else {
            crypto_core_salsa20(out.data() + 64 * b, input, k, cs);
        }
    }
    return out;
}

void setCounter(uint32_t* state, uint64_t counter) {
    // Word 8 holds the low half and word 9 the high half. Call this after salsa20InitState, which
    // starts the counter at zero and would undo an earlier setting.
    state[8] = uint32_t(counter);
    state[9] = uint32_t(counter >> 32);
}

// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t counterOf(const uint32_t* state) { return state[8] | (uint64_t(state[9]) << 32); }

TEST(Salsa20Test, ListsPortableFirstAndTheWidestSupportedVariantAsActive) {
    const auto vs = variants();
    ASSERT_FALSE(vs.empty());
    EXPECT_STREQ(vs.front().name, "portable");
    // The variant list must end with the preferred implementation, since the active one is
    // expected to be its last entry.
    EXPECT_STREQ(salsa20Active().name, vs.back().name);
    for (size_t i = 0; i < vs.size(); ++i) {
        for (size_t j = i + 1; j < vs.size(); ++j) EXPECT_STRNE(vs[i].name, vs[j].name);
    }
    for (const char* name : {"portable", "sse2", "avx2", "avx512"}) {
        bool found = false;
        for (const auto& v : vs) found = found || std::strcmp(v.name, name) == 0;
        std::cout << "Salsa20 variant " << name
                  << (found ? ": tested" : ": skipped, not on this CPU or not built") << "\n";
    }
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The avx512 variant is expected only when all four feature flags are present; otherwise AVX2
    // alone decides. A CPU with neither gets no check here beyond the general one that the last
    // variant is active.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq")) {
        EXPECT_STREQ(salsa20Active().name, "avx512");
    } else if (__builtin_cpu_supports("avx2")) {
        EXPECT_STREQ(salsa20Active().name, "avx2");
    }
#endif
}

// The expansion examples of the cipher's designer: key bytes 1..16 and
// 201..216 (or 1..16 alone), nonce and counter bytes 101..116.
TEST(Salsa20Test, ExpansionFunctionMatchesPublishedExamples) {
    const uint8_t exp32[64] = {
        69,  37,  68,  39,  41,  15,  107, 193, 255, 139, 122, 6,   170, 233, 217, 98,
        89,  144, 182, 106, 21,  51,  200, 65,  239, 49,  222, 34,  215, 114, 40,  126,
        104, 197, 7,   225, 197, 153, 31,  2,   102, 78,  76,  176, 84,  245, 246, 184,
        177, 160, 133, 130, 6,   72,  149, 119, 192, 195, 132, 236, 234, 103, 246, 74};
    const uint8_t exp16[64] = {
        39,  173, 46,  248, 30,  200, 82,  17,  48,  67,  254, 239, 37,  18,  13,  247,
        241, 200, 61,  144, 10,  55,  50,  185, 6,   47,  246, 253, 143, 86,  187, 225,
        134, 85,  110, 246, 161, 163, 43,  235, 231, 94,  171, 51,  145, 214, 112, 29,
        14,  232, 5,   16,  151, 140, 183, 141, 171, 9,   122, 181, 104, 182, 177, 193};
    uint8_t key[32], nonce[8];
    uint64_t counter = 0;
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(1 + i);
    for (int i = 0; i < 16; ++i) key[16 + i] = uint8_t(201 + i);
    for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(101 + i);
    // Counter bytes 109 to 116 are stored least significant first, so the loop runs downwards: 116
    // enters first and ends as the top byte, 109 enters last as the lowest. The result is
    // 0x74737271706f6e6d, which setCounter then splits over the two state words.
    for (int i = 7; i >= 0; --i) counter = (counter << 8) | uint8_t(109 + i);

    const struct {
        unsigned keyBits;
        const uint8_t* expected;
    } rows[] = {{256, exp32}, {128, exp16}};
    for (const auto& v : variants()) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + " keyBits " + std::to_string(row.keyBits));
            uint32_t state[16];
            salsa20InitState(state, key, row.keyBits, nonce);
            setCounter(state, counter);
            uint8_t out[64];
            // A null input asks for the bare keystream, so one 64-byte call yields exactly one
            // output of the expansion function. It must also advance the counter by one block.
            v.crypt20(state, nullptr, out, 64);
            EXPECT_EQ(Bytes(out, out + 64), Bytes(row.expected, row.expected + 64));
            EXPECT_EQ(counterOf(state), counter + 1);
        }
    }
}

// Key 80 00 .. 00, IV zero. The 20-round block-0 rows are the published
// stream-cipher test set; the 12-round rows and the later 20-round offsets
// were produced with the test-only reference library.
TEST(Salsa20Test, KeystreamMatchesKnownVectors) {
    const struct {
        const char* label;
        int rounds;
        unsigned keyBits;
        size_t offset;
        const char* expected;
    } rows[] = {
        {"20 rounds, 256-bit, bytes 0-63", 20, 256, 0,
         "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
         "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117"},
        {"20 rounds, 256-bit, bytes 192-255", 20, 256, 192,
         "57be81f47b17d9ae7c4ff15429a73e10acf250ed3a90a93c711308a74c6216a9"
         "ed84cd126da7f28e8abf8bb63517e1ca98e712f4fb2e1a6aed9fdc73291faa17"},
        {"20 rounds, 256-bit, bytes 448-511", 20, 256, 448,
         "696afcfd0cddcc83c7e77f11a649d79acdc3354e9635ff137e929933a0bd6f53"
         "77efa105a3a4266b7c0d089d08f1e855cc32b15b93784a36e56a76cc64bc8477"},
        {"20 rounds, 128-bit, bytes 0-63", 20, 128, 0,
         "4dfa5e481da23ea09a31022050859936da52fcee218005164f267cb65f5cfd7f"
         "2b4f97e0ff16924a52df269515110a07f9e460bc65ef95da58f740b7d1dbb0aa"},
        {"12 rounds, 256-bit, bytes 0-63", 12, 256, 0,
         "afe411ed1c4e07e4d0cde3b33e31ec190fa4cc796a58bafb848ead8d07d02cd2"
         "d4b6f9f30cb0b57007e3733895cc8d1060107975acaeeb689b6cf614ab64a3d6"},
        {"12 rounds, 256-bit, bytes 192-255", 12, 256, 192,
         "8966e93e875e8065ac6f3a1a3e2146f83d5ea93ca987ff9f13ed6ade169665ae"
         "3527fca5613af081c0e773da6e7c74c5642ecac53febf15a699ac2c8255cc100"},
        {"12 rounds, 256-bit, bytes 448-511", 12, 256, 448,
         "87a5191ec2e3c9049fa524cd8673e0677c77adcf8ab5328fd828c4acb3eccca5"
         "49adeda04872518ecdf874adcb2420c7bd1ccfe561b074080224fa7176f0cb5f"},
        {"12 rounds, 128-bit, bytes 0-63", 12, 128, 0,
         "fc207dbfc76c5e1774961e7a5aad09069b2225ac1ce0fe7a0ce77003e7e5bdf8"
         "b31af821000813e6c56b8c1771d6ee7039b2fbd0a68e8ad70a3944b677937897"},
    };
    uint8_t key[32] = {0x80};
    const uint8_t iv[8] = {};
    for (const auto& row : rows) {
        const Bytes expected = fromHex(row.expected);
        for (const auto& v : variants()) {
            SCOPED_TRACE(std::string(row.label) + ", " + v.name);
            uint32_t state[16];
            salsa20InitState(state, key, row.keyBits, iv);
            // One call makes blocks 0 to 7, and each row then looks at one of them: offset 192 is
            // block 3 and offset 448 is block 7. Later blocks are thus checked as part of a longer
            // run, not as separate calls.
            Bytes out(512);
            fnFor(v, row.rounds)(state, nullptr, out.data(), out.size());
            EXPECT_EQ(Bytes(out.begin() + row.offset, out.begin() + row.offset + 64), expected);
        }
        SCOPED_TRACE(std::string(row.label) + ", Salsa20 object");
        Salsa20 s(key, row.keyBits, iv);
        // The object is given zeros to encrypt in place, and XOR with zero leaves the keystream
        // itself.
        Bytes out(512, 0);
        if (row.rounds == 12) {
            s.crypt12(out.data(), out.data(), 512);
        } else {
            s.crypt20(out.data(), out.data(), 512);
        }
        EXPECT_EQ(Bytes(out.begin() + row.offset, out.begin() + row.offset + 64), expected);
    }
}

int referenceXor(int rounds, uint8_t* out, const uint8_t* in, size_t length, const uint8_t* iv,
                 const uint8_t* key) {
    // libsodium takes the nonce before the key. These calls start at block 0 and need a 32-byte
    // key, so tests with other counters go through referenceKeystream.
    return rounds == 12 ? crypto_stream_salsa2012_xor(out, in, length, iv, key)
                        : crypto_stream_salsa20_xor(out, in, length, iv, key);
}

// Every length 0..4096 with a fresh random key per length, for every
// variant and both round counts; offsets within a 64-byte vector defeat
// alignment assumptions, exact-size buffers let the address sanitizer see
// any overrun.
TEST(Salsa20Test, MatchesReferenceForRandomKeysAndEveryLengthUpTo4096) {
    // sodium_init returns 1 when the library is already initialised, as after an earlier test, so
    // only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    SCOPED_TRACE(seedNote());
    std::mt19937_64 rng(testSeed());
    for (const auto& v : variants()) {
        for (int rounds : {12, 20}) {
            SCOPED_TRACE(std::string(v.name) + " rounds " + std::to_string(rounds));
            int failures = 0;
            for (size_t length = 0; length <= 4096 && failures < 5; ++length) {
                const Bytes key = randomBytes(rng, 32), iv = randomBytes(rng, 8);
                // Input and output get independent start offsets from 0 to 63. When the call runs
                // in place, which is about one time in four, the output shares the input's offset
                // and outSkew has no effect.
                const size_t inSkew = rng() % 64, outSkew = rng() % 64;
                const bool inPlace = rng() % 4 == 0;
                Bytes inBuf = randomBytes(rng, inSkew + length);
                Bytes outBuf(outSkew + length);
                const uint8_t* in = inBuf.data() + inSkew;
                uint8_t* out = inPlace ? inBuf.data() + inSkew : outBuf.data() + outSkew;

                Bytes expected(length + 1);  // +1: zero-length calls need a valid pointer
                // The reference has to run first: an in-place call overwrites the input that both
                // sides need.
                referenceXor(rounds, expected.data(), in, length, iv.data(), key.data());
                expected.resize(length);

                uint32_t state[16];
                salsa20InitState(state, key.data(), 256, iv.data());
                fnFor(v, rounds)(state, in, out, length);
                if (Bytes(out, out + length) != expected) {
                    ADD_FAILURE() << "length " << length << (inPlace ? " in place" : "")
                                  << " skews " << inSkew << "/" << outSkew;
                    ++failures;
                }
                // A partly used block counts as a whole one: length 0 leaves the counter at 0, 1
                // and 64 give 1, and 65 gives 2.
                EXPECT_EQ(counterOf(state), (length + 63) / 64) << "length " << length;
            }
        }
    }
}

// Carries from the low counter word into the high one (and the 64-bit
// wrap) happen inside a multi-block pass, where each lane has its own counter.
TEST(Salsa20Test, CounterCarriesAcrossWordsInsideMultiBlockPasses) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes iv = fromHex("f0f1f2f3f4f5f6f7");
    // The first start crosses into the high word at block 5 (0xfffffffb + 5 = 0x100000000), the
    // second already at block 2, so the carry falls at different places within a pass. The third
    // wraps to zero at block 5 and ends at 15 after 20 blocks. Both sides of the final counter
    // check wrap in the same way.
    const uint64_t starts[] = {0xfffffffbULL, 0xfffffffeULL, 0xffffffffffffffffULL - 4};
    for (const auto& v : variants()) {
        for (int rounds : {12, 20}) {
            for (uint64_t start : starts) {
                SCOPED_TRACE(std::string(v.name) + " rounds " + std::to_string(rounds) +
                             " counter " + std::to_string(start));
                uint32_t state[16];
                salsa20InitState(state, key.data(), 256, iv.data());
                setCounter(state, start);
                Bytes out(20 * 64);
                fnFor(v, rounds)(state, nullptr, out.data(), out.size());
                EXPECT_EQ(out, referenceKeystream(rounds, key, iv, start, 20));
                EXPECT_EQ(counterOf(state), start + 20);
            }
        }
    }
}

// Each call begins a new keystream block; what a short call leaves of its
// last block is skipped, never handed to the next call.
class Salsa20CallSplitTest : public ::testing::Test {
protected:
    // Expected output of a sequence of calls: call i gets the keystream from
    // the block after everything the earlier calls touched.
    static std::vector<Bytes> model(const Bytes& stream, const std::vector<size_t>& calls) {
        std::vector<Bytes> out;
        size_t block = 0;
        for (size_t len : calls) {
            // The stream must hold at least blocksOf(calls) blocks. For calls of 32 and 64 bytes
            // the slices are 0 to 31 and 64 to 127; bytes 32 to 63 belong to no call. A
            // zero-length call adds an empty slice and leaves the block number alone, so results
            // still line up with call indexes.
            out.emplace_back(stream.begin() + 64 * block, stream.begin() + 64 * block + len);
            block += (len + 63) / 64;
        }
        return out;
    }

    static size_t blocksOf(const std::vector<size_t>& calls) {
        size_t n = 0;
        // Rounding up happens per call, not on the total: 63, 65, 127 and 129 bytes take 1 + 2 + 2
        // + 3 = 8 blocks, although their sum would fit in 6.
        for (size_t len : calls) n += (len + 63) / 64;
        return n;
    }

    const Bytes key_ =
        fromHex("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
    const Bytes iv_ = fromHex("0011223344556677");
};

TEST_F(Salsa20CallSplitTest, EveryCallStartsOnAFreshBlock) {
    const struct {
        const char* label;
        std::vector<size_t> calls;
    } rows[] = {
        {"32 then 64 (MAC key, then payload)", {32, 64}},
        {"32 then a packet", {32, 1417}},
        {"single bytes", {1, 1, 1, 1}},
        {"zero-length calls take no block", {0, 64, 0, 1, 0}},
        {"just under and over a block", {63, 65, 127, 129}},
        {"tails after multi-block passes", {255, 257, 511, 513, 1, 1444}},
    };
    for (const auto& row : rows) {
        const size_t blocks = blocksOf(row.calls);
        for (int rounds : {12, 20}) {
            const Bytes stream = referenceKeystream(rounds, key_, iv_, 0, blocks);
            const auto expected = model(stream, row.calls);
            for (const auto& v : variants()) {
                SCOPED_TRACE(std::string(row.label) + ", " + v.name + " rounds " +
                             std::to_string(rounds));
                uint32_t state[16];
                salsa20InitState(state, key_.data(), 256, iv_.data());
                // The state is set up once before this loop and kept between calls, since the
                // carried-over counter is what is being tested.
                for (size_t i = 0; i < row.calls.size(); ++i) {
                    // The spare byte gives zero-length calls a valid pointer. It is removed before
                    // the comparison, so the lengths match the model.
                    Bytes buf(row.calls[i] + 1, 0);  // in place over zeros
                    fnFor(v, rounds)(state, buf.data(), buf.data(), row.calls[i]);
                    buf.pop_back();
                    EXPECT_EQ(buf, expected[i]) << "call " << i;
                }
            }
            SCOPED_TRACE(std::string(row.label) + ", Salsa20 object, rounds " +
                         std::to_string(rounds));
            Salsa20 s(key_.data(), 256, iv_.data());
            for (size_t i = 0; i < row.calls.size(); ++i) {
                const Bytes zeros(row.calls[i] + 1, 0);
                Bytes out(row.calls[i] + 1);
                const unsigned len = unsigned(row.calls[i]);
                if (rounds == 12) {
                    s.crypt12(zeros.data(), out.data(), len);
                } else {
                    s.crypt20(zeros.data(), out.data(), len);
                }
                out.pop_back();
                EXPECT_EQ(out, expected[i]) << "call " << i;
            }
        }
    }
}

// One call over k blocks equals k calls of one block, for every k up to
// five eight-block passes, and random splits agree with the model.
TEST_F(Salsa20CallSplitTest, SplitsAtBlockBoundariesDoNotChangeTheStream) {
    SCOPED_TRACE(seedNote());
    // The XOR gives this test a different random sequence from the others while still following
    // the one reported seed.
    std::mt19937_64 rng(testSeed() ^ 0x51);
    for (const auto& v : variants()) {
        for (int rounds : {12, 20}) {
            SCOPED_TRACE(std::string(v.name) + " rounds " + std::to_string(rounds));
            const Salsa20CryptFn fn = fnFor(v, rounds);
            for (size_t k = 1; k <= 40; ++k) {
                const Bytes data = randomBytes(rng, 64 * k);
                uint32_t whole[16], pieces[16];
                salsa20InitState(whole, key_.data(), 256, iv_.data());
                salsa20InitState(pieces, key_.data(), 256, iv_.data());
                Bytes a(data.size()), b(data.size());
                fn(whole, data.data(), a.data(), data.size());
                // Separate states let the two paths run over the same data. Equal output alone
                // would not show a counter left wrong after the last block, so the counters are
                // compared too.
                for (size_t i = 0; i < k; ++i) fn(pieces, data.data() + 64 * i, b.data() + 64 * i, 64);
                EXPECT_EQ(a, b) << k << " blocks";
                EXPECT_EQ(counterOf(whole), counterOf(pieces));
            }
            for (int trial = 0; trial < 50; ++trial) {
                std::vector<size_t> calls(1 + rng() % 8);
                // Lengths run from 0 to 699, so a trial can mix empty calls, partial blocks and
                // runs of up to 11 blocks.
                for (auto& len : calls) len = rng() % 700;
                const auto expected =
                    model(referenceKeystream(rounds, key_, iv_, 0, blocksOf(calls)), calls);
                uint32_t state[16];
                salsa20InitState(state, key_.data(), 256, iv_.data());
                for (size_t i = 0; i < calls.size(); ++i) {
                    Bytes out(calls[i] + 1);
                    fn(state, nullptr, out.data(), calls[i]);
                    out.pop_back();
                    EXPECT_EQ(out, expected[i]) << "trial " << trial << " call " << i;
                }
            }
        }
    }
}

TEST_F(Salsa20CallSplitTest, Keystream20ContinuesTheStreamOfCrypt20) {
    // The first block goes to the 32-byte crypt20 call, whose unused half is skipped. The
    // keystream20 calls then take 1, 9 and 33 blocks, so their output must equal the stream from
    // byte 64 onwards.
    const Bytes stream = referenceKeystream(20, key_, iv_, 0, 1 + 1 + 9 + 33);
    Salsa20 s(key_.data(), 256, iv_.data());
    uint8_t first[32];
    const uint8_t zeros[32] = {};
    s.crypt20(zeros, first, 32);
    Bytes out(64 + 9 * 64 + 33 * 64);
    s.keystream20(out.data(), 1);
    s.keystream20(out.data() + 64, 9);
    // keystream20 counts blocks, not bytes. A request for none must leave the position unchanged,
    // so the next call writes to the same offset, 640, after ten blocks.
    s.keystream20(out.data() + 640, 0);
    s.keystream20(out.data() + 640, 33);
    EXPECT_EQ(Bytes(first, first + 32), Bytes(stream.begin(), stream.begin() + 32));
    EXPECT_EQ(out, Bytes(stream.begin() + 64, stream.end()));
}

TEST(Salsa20Test, InitRestartsTheStreamAndDestructionWipesTheState) {
    const uint8_t key[32] = {7}, iv[8] = {9};
    uint8_t a[100], b[100];
    const uint8_t zeros[100] = {};
    Salsa20 s(key, 256, iv);
    s.crypt12(zeros, a, 100);
    // The first 100 bytes used two blocks. Without the restart the second call would continue at
    // block 2 and the buffers would differ.
    s.init(key, 256, iv);
    s.crypt12(zeros, b, 100);
    EXPECT_EQ(0, std::memcmp(a, b, 100));

    // Building the object in a plain byte array keeps its memory readable after the destructor has
    // run. The destructor is called by hand, because nothing else would destroy an object placed
    // this way.
    alignas(Salsa20) unsigned char storage[sizeof(Salsa20)];
    auto* p = new (storage) Salsa20(key, 256, iv);
    p->crypt20(zeros, a, 10);
    p->~Salsa20();
    const unsigned char none[sizeof(Salsa20)] = {};
    // The comparison covers the whole object, padding included, so a new member that the
    // destructor leaves nonzero makes this test fail.
    EXPECT_EQ(0, std::memcmp(storage, none, sizeof(storage)));
}

}  // namespace
}  // namespace kv
