// Salsa20 four blocks at a time: vector j holds word j of four consecutive
// blocks, so every quarter-round step is one vector operation and no lane
// shuffles are needed until the final transpose. Built with -msse2 only.

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "core/Salsa20Block.hpp"
#include "core/Salsa20Dispatch.hpp"
#include "core/Utils.hpp"

namespace kv {

namespace {

// x ^= rotl(a + b, k). The empty asm keeps the two XORs in turn, as in
// xorRotl below: it shortens each step by a cycle, which the passes feel too.
#define KV_QR(x, a, b, k)                                             \
    do {                                                              \
        __m128i t_ = _mm_add_epi32(a, b);                             \
        x = _mm_xor_si128(x, _mm_slli_epi32(t_, k));                  \
        asm("" : "+x"(x));                                            \
        x = _mm_xor_si128(x, _mm_srli_epi32(t_, 32 - k));             \
    } while (0)

inline void transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    __m128i t0 = _mm_unpacklo_epi32(a, b);
    __m128i t1 = _mm_unpacklo_epi32(c, d);
    __m128i t2 = _mm_unpackhi_epi32(a, b);
    __m128i t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// Chunk i (16 bytes) of the output.
inline void put(uint8_t* out, const uint8_t* in, int i, __m128i v) {
    if (in) v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), v);
}

// out = in XOR ks (or ks) for a tail shorter than a pass.
inline void xorTail(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t length) {
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(ks + i));
        put(out + i, in ? in + i : nullptr, 0, v);
    }
    for (; i < length; ++i) out[i] = uint8_t((in ? in[i] : 0) ^ ks[i]);
}

// Four blocks from the state's counter on, XORed with in (or written bare)
// as 256 contiguous bytes; advances the counter by four.
template <int ROUNDS>
void blocks4(uint32_t* s, const uint8_t* in, uint8_t* out) {
    const uint64_t ctr = uint64_t(s[8]) | (uint64_t(s[9]) << 32);
    const uint64_t c1 = ctr + 1, c2 = ctr + 2, c3 = ctr + 3;
    const __m128i i0 = _mm_set1_epi32(int(s[0])), i1 = _mm_set1_epi32(int(s[1])),
                  i2 = _mm_set1_epi32(int(s[2])), i3 = _mm_set1_epi32(int(s[3])),
                  i4 = _mm_set1_epi32(int(s[4])), i5 = _mm_set1_epi32(int(s[5])),
                  i6 = _mm_set1_epi32(int(s[6])), i7 = _mm_set1_epi32(int(s[7])),
                  i8 = _mm_set_epi32(int(uint32_t(c3)), int(uint32_t(c2)), int(uint32_t(c1)),
                                     int(uint32_t(ctr))),
                  i9 = _mm_set_epi32(int(uint32_t(c3 >> 32)), int(uint32_t(c2 >> 32)),
                                     int(uint32_t(c1 >> 32)), int(uint32_t(ctr >> 32))),
                  i10 = _mm_set1_epi32(int(s[10])), i11 = _mm_set1_epi32(int(s[11])),
                  i12 = _mm_set1_epi32(int(s[12])), i13 = _mm_set1_epi32(int(s[13])),
                  i14 = _mm_set1_epi32(int(s[14])), i15 = _mm_set1_epi32(int(s[15]));
    __m128i x0 = i0, x1 = i1, x2 = i2, x3 = i3, x4 = i4, x5 = i5, x6 = i6, x7 = i7, x8 = i8,
            x9 = i9, x10 = i10, x11 = i11, x12 = i12, x13 = i13, x14 = i14, x15 = i15;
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
    x0 = _mm_add_epi32(x0, i0);   x1 = _mm_add_epi32(x1, i1);
    x2 = _mm_add_epi32(x2, i2);   x3 = _mm_add_epi32(x3, i3);
    x4 = _mm_add_epi32(x4, i4);   x5 = _mm_add_epi32(x5, i5);
    x6 = _mm_add_epi32(x6, i6);   x7 = _mm_add_epi32(x7, i7);
    x8 = _mm_add_epi32(x8, i8);   x9 = _mm_add_epi32(x9, i9);
    x10 = _mm_add_epi32(x10, i10); x11 = _mm_add_epi32(x11, i11);
    x12 = _mm_add_epi32(x12, i12); x13 = _mm_add_epi32(x13, i13);
    x14 = _mm_add_epi32(x14, i14); x15 = _mm_add_epi32(x15, i15);
    transpose(x0, x1, x2, x3);
    transpose(x4, x5, x6, x7);
    transpose(x8, x9, x10, x11);
    transpose(x12, x13, x14, x15);
    // After the transposes x0 holds block 0 words 0-3, x1 block 1 words 0-3,
    // x4 block 0 words 4-7, and so on.
    put(out, in, 0, x0);      put(out, in, 1, x4);
    put(out, in, 2, x8);      put(out, in, 3, x12);
    put(out, in, 4, x1);      put(out, in, 5, x5);
    put(out, in, 6, x9);      put(out, in, 7, x13);
    put(out, in, 8, x2);      put(out, in, 9, x6);
    put(out, in, 10, x10);    put(out, in, 11, x14);
    put(out, in, 12, x3);     put(out, in, 13, x7);
    put(out, in, 14, x11);    put(out, in, 15, x15);
    const uint64_t next = ctr + 4;
    s[8] = uint32_t(next);
    s[9] = uint32_t(next >> 32);
}

#undef KV_QR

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
    const __m128i m0 = _mm_set_epi32(0, 0, 0, -1), m1 = _mm_set_epi32(0, 0, -1, 0),
                  m2 = _mm_set_epi32(0, -1, 0, 0), m3 = _mm_set_epi32(-1, 0, 0, 0);
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(w0, m0), _mm_and_si128(w1, m1)),
                        _mm_or_si128(_mm_and_si128(w2, m2), _mm_and_si128(w3, m3)));
}

// The bytes of a block that the caller wants, from its four keystream
// rows; apart so that whole-block calls need no stack buffer.
__attribute__((noinline)) void partialBlock(const uint8_t* in, uint8_t* out, size_t length,
                                            __m128i k0, __m128i k1, __m128i k2, __m128i k3) {
    alignas(16) uint8_t ks[64];
    _mm_store_si128(reinterpret_cast<__m128i*>(ks), k0);
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 16), k1);
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 32), k2);
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 48), k3);
    xorTail(out, in, ks, length);
    Utils::wipe(ks, sizeof(ks));
}

// One block with the state held by diagonals, a = (x0, x5, x10, x15),
// b = (x4, x9, x14, x3), c = (x8, x13, x2, x7), d = (x12, x1, x6, x11), so a
// column round is four vector steps and lane rotations turn the rows into
// the same shape. Latency-bound, but on few registers.
// Writes min(length, 64) bytes and advances the counter by one.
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
    // Row i takes lane j from the diagonal holding word 4i + j.
    const __m128i k0 = gather(a, d, c, b), k1 = gather(b, a, d, c), k2 = gather(c, b, a, d),
                  k3 = gather(d, c, b, a);
    if (length >= 64) {
        put(out, in, 0, k0);
        put(out, in, 1, k1);
        put(out, in, 2, k2);
        put(out, in, 3, k3);
    } else {
        partialBlock(in, out, length, k0, k1, k2, k3);
    }
    if (++s[8] == 0) ++s[9];
}

// Whole passes, then a tail of up to four blocks.
template <int ROUNDS>
__attribute__((noinline)) void bulk(uint32_t* s, const uint8_t* in, uint8_t* out, size_t length) {
    for (; length >= 256; length -= 256, out += 256) {
        blocks4<ROUNDS>(s, in, out);
        if (in) in += 256;
    }
    if (length > 64) {
        // Two to four blocks left: one four-block pass still costs less
        // than two scalar blocks.
        alignas(16) uint8_t ks[256];
        const uint64_t ctr = uint64_t(s[8]) | (uint64_t(s[9]) << 32);
        blocks4<ROUNDS>(s, nullptr, ks);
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

KV_SALSA20_ENTRY_POINTS(Sse2)

}  // namespace kv

#endif
