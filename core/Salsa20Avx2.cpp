// Salsa20 eight blocks at a time: vector j holds word j of eight consecutive
// blocks, as in the four-block code but twice as wide. Built with -mavx2 only.

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "core/Salsa20Block.hpp"
#include "core/Salsa20Dispatch.hpp"
#include "core/Utils.hpp"

// Measured about 2% faster in bulk than the build's default -O2 (the round
// loops come out fully unrolled).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

namespace kv {

namespace {

// x ^= rotl(a + b, k). The empty asm keeps the two XORs in turn, as in
// xorRotl below: it shortens each step by a cycle, which the passes feel too.
#define KV_QR(x, a, b, k)                                             \
    do {                                                              \
        __m256i t_ = _mm256_add_epi32(a, b);                          \
        x = _mm256_xor_si256(x, _mm256_slli_epi32(t_, k));            \
        asm("" : "+x"(x));                                            \
        x = _mm256_xor_si256(x, _mm256_srli_epi32(t_, 32 - k));       \
    } while (0)

// Within each 128-bit half, as the four-block transpose.
inline void transpose(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    __m256i t0 = _mm256_unpacklo_epi32(a, b);
    __m256i t1 = _mm256_unpacklo_epi32(c, d);
    __m256i t2 = _mm256_unpackhi_epi32(a, b);
    __m256i t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t1);
    b = _mm256_unpackhi_epi64(t0, t1);
    c = _mm256_unpacklo_epi64(t2, t3);
    d = _mm256_unpackhi_epi64(t2, t3);
}

// Chunk i (32 bytes) of the output.
inline void put(uint8_t* out, const uint8_t* in, int i, __m256i v) {
    if (in) {
        v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * i)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), v);
}

// Blocks b and b + 4 of a pass, from their four quarter vectors.
inline void putPair(uint8_t* out, const uint8_t* in, int b, __m256i q0, __m256i q1, __m256i q2,
                    __m256i q3) {
    put(out, in, 2 * b, _mm256_permute2x128_si256(q0, q1, 0x20));
    put(out, in, 2 * b + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
    put(out, in, 2 * b + 8, _mm256_permute2x128_si256(q0, q1, 0x31));
    put(out, in, 2 * b + 9, _mm256_permute2x128_si256(q2, q3, 0x31));
}

// Counter words (8 and 9) of eight consecutive blocks from ctr on, in
// vector operations: building them lane by lane from scalars cost about
// forty instructions a pass.
inline void counterLanes(uint64_t ctr, __m256i& lo, __m256i& hi) {
    const __m256i first = _mm256_set1_epi32(int(uint32_t(ctr)));
    lo = _mm256_add_epi32(first, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    // A lane whose low word came out below the first one wrapped: carry
    // into its high word (an unsigned compare, by flipping the sign bits).
    const __m256i sign = _mm256_set1_epi32(int(0x80000000u));
    const __m256i wrapped = _mm256_cmpgt_epi32(_mm256_xor_si256(first, sign),
                                               _mm256_xor_si256(lo, sign));
    hi = _mm256_sub_epi32(_mm256_set1_epi32(int(uint32_t(ctr >> 32))), wrapped);
}

// `passes` times eight blocks from the state's counter on, XORed with in
// (or written bare) as contiguous 512-byte runs; advances the counter by
// eight per pass. Looping here, not in the caller, sets up the input words
// once for a whole run.
template <int ROUNDS>
void passes8(uint32_t* __restrict s, const uint8_t* in, uint8_t* out, size_t passes) {
    const uint64_t first = uint64_t(s[8]) | (uint64_t(s[9]) << 32);
    for (size_t p = 0; p < passes; ++p, out += 512) {
        const uint64_t ctr = first + 8 * p;
        __m256i ctrLo, ctrHi;
        counterLanes(ctr, ctrLo, ctrHi);
        // The input words are broadcast again for the final addition; where
        // they live meanwhile is left to the register allocator.
        __m256i x0 = _mm256_set1_epi32(int(s[0])), x1 = _mm256_set1_epi32(int(s[1])),
                x2 = _mm256_set1_epi32(int(s[2])), x3 = _mm256_set1_epi32(int(s[3])),
                x4 = _mm256_set1_epi32(int(s[4])), x5 = _mm256_set1_epi32(int(s[5])),
                x6 = _mm256_set1_epi32(int(s[6])), x7 = _mm256_set1_epi32(int(s[7])),
                x8 = ctrLo, x9 = ctrHi,
                x10 = _mm256_set1_epi32(int(s[10])), x11 = _mm256_set1_epi32(int(s[11])),
                x12 = _mm256_set1_epi32(int(s[12])), x13 = _mm256_set1_epi32(int(s[13])),
                x14 = _mm256_set1_epi32(int(s[14])), x15 = _mm256_set1_epi32(int(s[15]));
        for (int r = 0; r < ROUNDS; r += 2) {
            // Two columns (then rows) at a time: ordered so, the compiler's
            // spills fall where they cost least (measured, about 5%).
            KV_QR(x4, x0, x12, 7);   KV_QR(x9, x5, x1, 7);
            KV_QR(x8, x4, x0, 9);    KV_QR(x13, x9, x5, 9);
            KV_QR(x12, x8, x4, 13);  KV_QR(x1, x13, x9, 13);
            KV_QR(x0, x12, x8, 18);  KV_QR(x5, x1, x13, 18);
            KV_QR(x14, x10, x6, 7);  KV_QR(x3, x15, x11, 7);
            KV_QR(x2, x14, x10, 9);  KV_QR(x7, x3, x15, 9);
            KV_QR(x6, x2, x14, 13);  KV_QR(x11, x7, x3, 13);
            KV_QR(x10, x6, x2, 18);  KV_QR(x15, x11, x7, 18);

            KV_QR(x1, x0, x3, 7);    KV_QR(x6, x5, x4, 7);
            KV_QR(x2, x1, x0, 9);    KV_QR(x7, x6, x5, 9);
            KV_QR(x3, x2, x1, 13);   KV_QR(x4, x7, x6, 13);
            KV_QR(x0, x3, x2, 18);   KV_QR(x5, x4, x7, 18);
            KV_QR(x11, x10, x9, 7);  KV_QR(x12, x15, x14, 7);
            KV_QR(x8, x11, x10, 9);  KV_QR(x13, x12, x15, 9);
            KV_QR(x9, x8, x11, 13);  KV_QR(x14, x13, x12, 13);
            KV_QR(x10, x9, x8, 18);  KV_QR(x15, x14, x13, 18);
        }
        x0 = _mm256_add_epi32(x0, _mm256_set1_epi32(int(s[0])));
        x1 = _mm256_add_epi32(x1, _mm256_set1_epi32(int(s[1])));
        x2 = _mm256_add_epi32(x2, _mm256_set1_epi32(int(s[2])));
        x3 = _mm256_add_epi32(x3, _mm256_set1_epi32(int(s[3])));
        x4 = _mm256_add_epi32(x4, _mm256_set1_epi32(int(s[4])));
        x5 = _mm256_add_epi32(x5, _mm256_set1_epi32(int(s[5])));
        x6 = _mm256_add_epi32(x6, _mm256_set1_epi32(int(s[6])));
        x7 = _mm256_add_epi32(x7, _mm256_set1_epi32(int(s[7])));
        // Recomputed rather than kept: one vector more live across the rounds
        // costs more in spills.
        counterLanes(ctr, ctrLo, ctrHi);
        x8 = _mm256_add_epi32(x8, ctrLo);
        x9 = _mm256_add_epi32(x9, ctrHi);
        x10 = _mm256_add_epi32(x10, _mm256_set1_epi32(int(s[10])));
        x11 = _mm256_add_epi32(x11, _mm256_set1_epi32(int(s[11])));
        x12 = _mm256_add_epi32(x12, _mm256_set1_epi32(int(s[12])));
        x13 = _mm256_add_epi32(x13, _mm256_set1_epi32(int(s[13])));
        x14 = _mm256_add_epi32(x14, _mm256_set1_epi32(int(s[14])));
        x15 = _mm256_add_epi32(x15, _mm256_set1_epi32(int(s[15])));
        transpose(x0, x1, x2, x3);
        transpose(x4, x5, x6, x7);
        transpose(x8, x9, x10, x11);
        transpose(x12, x13, x14, x15);
        // Now x0 = [block 0 words 0-3 | block 4 words 0-3], x1 the same for
        // blocks 1 and 5, x4 = [block 0 words 4-7 | block 4 words 4-7], ...
        putPair(out, in, 0, x0, x4, x8, x12);
        putPair(out, in, 1, x1, x5, x9, x13);
        putPair(out, in, 2, x2, x6, x10, x14);
        putPair(out, in, 3, x3, x7, x11, x15);
        if (in) in += 512;
    }
    const uint64_t next = first + 8 * passes;
    s[8] = uint32_t(next);
    s[9] = uint32_t(next >> 32);
}

#undef KV_QR

// out = in XOR ks (or ks) for a tail shorter than a pass.
inline void xorTail(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t length) {
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(ks + i));
        put(out + i, in ? in + i : nullptr, 0, v);
    }
    for (; i < length; ++i) out[i] = uint8_t((in ? in[i] : 0) ^ ks[i]);
}

// x ^ rotl(t, k), as two XORs in a row: the two shifts of t cannot both
// issue in the cycle t is ready, and XORing the shifted halves first would
// put that lost cycle on the block's critical path (5 cycles per step, not
// 4). The empty asm keeps the compiler from reassociating back.
inline __m128i xorRotl(__m128i x, __m128i t, int k) {
    x = _mm_xor_si128(x, _mm_slli_epi32(t, k));
    asm("" : "+x"(x));
    return _mm_xor_si128(x, _mm_srli_epi32(t, 32 - k));
}

// Picks lane i of w from lane i of the vector given for it.
inline __m128i gather(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    return _mm_blend_epi32(_mm_blend_epi32(w0, w1, 0x2), _mm_blend_epi32(w2, w3, 0x8), 0xc);
}

inline void put16(uint8_t* out, const uint8_t* in, int i, __m128i v) {
    if (in) v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), v);
}

// The bytes of a block that the caller wants, from its four keystream
// rows; apart so that whole-block calls need no stack buffer.
__attribute__((noinline)) void partialBlock(const uint8_t* in, uint8_t* out, size_t length,
                                            __m128i k0, __m128i k1, __m128i k2, __m128i k3) {
    alignas(32) uint8_t ks[64];
    _mm_store_si128(reinterpret_cast<__m128i*>(ks), k0);
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 16), k1);
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 32), k2);
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 48), k3);
    xorTail(out, in, ks, length);
    Utils::wipe(ks, sizeof(ks));
}

// One block by diagonals, as in the four-block file's single-block code;
// here with three-operand encodings and blends. Single blocks are the
// identity hash's inner loop, one dependent call after another.
template <int ROUNDS>
inline __attribute__((always_inline)) void block1(uint32_t* s, const uint8_t* in, uint8_t* out, size_t length) {
    const __m128i a0 = kvSalsa20Diagonal(s, 0, 5, 10, 15), b0 = kvSalsa20Diagonal(s, 4, 9, 14, 3),
                  c0 = kvSalsa20Diagonal(s, 8, 13, 2, 7), d0 = kvSalsa20Diagonal(s, 12, 1, 6, 11);
    __m128i a = a0, b = b0, c = c0, d = d0;
    KV_SALSA20_DIAGONAL_ROUNDS(ROUNDS, xorRotl, a, b, c, d)
    a = _mm_add_epi32(a, a0);
    b = _mm_add_epi32(b, b0);
    c = _mm_add_epi32(c, c0);
    d = _mm_add_epi32(d, d0);
    const __m128i k0 = gather(a, d, c, b), k1 = gather(b, a, d, c), k2 = gather(c, b, a, d),
                  k3 = gather(d, c, b, a);
    if (length >= 64) {
        put16(out, in, 0, k0);
        put16(out, in, 1, k1);
        put16(out, in, 2, k2);
        put16(out, in, 3, k3);
    } else {
        partialBlock(in, out, length, k0, k1, k2, k3);
    }
    if (++s[8] == 0) ++s[9];
}

// Whole passes, then a tail of up to eight blocks.
template <int ROUNDS>
__attribute__((noinline)) void bulk(uint32_t* s, const uint8_t* in, uint8_t* out, size_t length) {
    const size_t passes = length / 512;
    passes8<ROUNDS>(s, in, out, passes);
    out += 512 * passes;
    if (in) in += 512 * passes;
    length -= 512 * passes;
    if (length > 64) {
        // An eight-block pass takes about as long as a four-block one of
        // half the width, so it serves every tail of two blocks or more.
        alignas(32) uint8_t ks[512];
        const uint64_t ctr = uint64_t(s[8]) | (uint64_t(s[9]) << 32);
        passes8<ROUNDS>(s, nullptr, ks, 1);
        xorTail(out, in, ks, length);
        const uint64_t next = ctr + (length + 63) / 64;
        s[8] = uint32_t(next);
        s[9] = uint32_t(next >> 32);
        Utils::wipe(ks, sizeof(ks));
    } else if (length) {
        block1<ROUNDS>(s, in, out, length);
    }
}

}  // namespace

KV_SALSA20_ENTRY_POINTS(Avx2)

}  // namespace kv

#endif
