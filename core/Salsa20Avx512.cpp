// Salsa20 sixteen blocks at a time: vector j holds word j of sixteen
// consecutive blocks, as in the eight-block code but twice as wide, with the
// native rotate and masked loads and stores for a call's partial last block.
// Built with -mavx512f -mavx512vl -mavx512bw -mavx512dq only.

#if defined(__x86_64__)

#include "core/Avx512Intrinsics.hpp"

#include "core/Salsa20Block.hpp"
#include "core/Salsa20Dispatch.hpp"


namespace kv {

namespace {

#define KV_QR(x, a, b, k) x = _mm512_xor_si512(x, _mm512_rol_epi32(_mm512_add_epi32(a, b), k))

// Within each 128-bit quarter: four words of four blocks become four words
// of each block.
inline void transpose(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    const __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
    const __m512i t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
    a = _mm512_unpacklo_epi64(t0, t1);
    b = _mm512_unpackhi_epi64(t0, t1);
    c = _mm512_unpacklo_epi64(t2, t3);
    d = _mm512_unpackhi_epi64(t2, t3);
}

// Block b's 64 bytes of keystream: out = in XOR ks, only the bytes before
// `length` (the call's end, counted from the pass's first block).
inline void put(uint8_t* out, const uint8_t* in, size_t length, int b, __m512i ks) {
    const size_t at = size_t(64) * unsigned(b);
    if (at >= length) return;
    if (length - at >= 64) {
        if (in) ks = _mm512_xor_si512(ks, _mm512_loadu_si512(in + at));
        _mm512_storeu_si512(out + at, ks);
    } else {
        const __mmask64 k = (__mmask64(1) << (length - at)) - 1;
        if (in) ks = _mm512_xor_si512(ks, _mm512_maskz_loadu_epi8(k, in + at));
        _mm512_mask_storeu_epi8(out + at, k, ks);
    }
}

// Blocks k, k + 4, k + 8 and k + 12 from their words 0-3, 4-7, 8-11, 12-15
// (quarter q of each vector belongs to block 4q + k).
inline void putQuarters(uint8_t* out, const uint8_t* in, size_t length, int k, __m512i w0,
                        __m512i w1, __m512i w2, __m512i w3) {
    const __m512i t0 = _mm512_shuffle_i32x4(w0, w1, 0x44), t1 = _mm512_shuffle_i32x4(w2, w3, 0x44);
    const __m512i t2 = _mm512_shuffle_i32x4(w0, w1, 0xee), t3 = _mm512_shuffle_i32x4(w2, w3, 0xee);
    put(out, in, length, k, _mm512_shuffle_i32x4(t0, t1, 0x88));
    put(out, in, length, k + 4, _mm512_shuffle_i32x4(t0, t1, 0xdd));
    put(out, in, length, k + 8, _mm512_shuffle_i32x4(t2, t3, 0x88));
    put(out, in, length, k + 12, _mm512_shuffle_i32x4(t2, t3, 0xdd));
}

// Up to sixteen blocks from counter ctr on, for the first `length` bytes
// (1..1024) of out.
template <int ROUNDS>
inline void pass16(const uint32_t* s, uint64_t ctr, const uint8_t* in, uint8_t* out,
                   size_t length) {
    const __m512i first = _mm512_set1_epi32(int(uint32_t(ctr)));
    const __m512i ctrLo = _mm512_add_epi32(first, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                                    10, 11, 12, 13, 14, 15));
    // A lane whose low word wrapped carries into its high word.
    const __mmask16 wrapped = _mm512_cmplt_epu32_mask(ctrLo, first);
    const __m512i hiWord = _mm512_set1_epi32(int(uint32_t(ctr >> 32)));
    const __m512i ctrHi = _mm512_mask_add_epi32(hiWord, wrapped, hiWord, _mm512_set1_epi32(1));

    const __m512i s0 = _mm512_set1_epi32(int(s[0])), s1 = _mm512_set1_epi32(int(s[1])),
                  s2 = _mm512_set1_epi32(int(s[2])), s3 = _mm512_set1_epi32(int(s[3])),
                  s4 = _mm512_set1_epi32(int(s[4])), s5 = _mm512_set1_epi32(int(s[5])),
                  s6 = _mm512_set1_epi32(int(s[6])), s7 = _mm512_set1_epi32(int(s[7])),
                  s10 = _mm512_set1_epi32(int(s[10])), s11 = _mm512_set1_epi32(int(s[11])),
                  s12 = _mm512_set1_epi32(int(s[12])), s13 = _mm512_set1_epi32(int(s[13])),
                  s14 = _mm512_set1_epi32(int(s[14])), s15 = _mm512_set1_epi32(int(s[15]));
    __m512i x0 = s0, x1 = s1, x2 = s2, x3 = s3, x4 = s4, x5 = s5, x6 = s6, x7 = s7, x8 = ctrLo,
            x9 = ctrHi, x10 = s10, x11 = s11, x12 = s12, x13 = s13, x14 = s14, x15 = s15;
    for (int r = 0; r < ROUNDS; r += 2) {
        KV_QR(x4, x0, x12, 7);   KV_QR(x9, x5, x1, 7);   KV_QR(x14, x10, x6, 7);  KV_QR(x3, x15, x11, 7);
        KV_QR(x8, x4, x0, 9);    KV_QR(x13, x9, x5, 9);  KV_QR(x2, x14, x10, 9);  KV_QR(x7, x3, x15, 9);
        KV_QR(x12, x8, x4, 13);  KV_QR(x1, x13, x9, 13); KV_QR(x6, x2, x14, 13);  KV_QR(x11, x7, x3, 13);
        KV_QR(x0, x12, x8, 18);  KV_QR(x5, x1, x13, 18); KV_QR(x10, x6, x2, 18);  KV_QR(x15, x11, x7, 18);

        KV_QR(x1, x0, x3, 7);    KV_QR(x6, x5, x4, 7);   KV_QR(x11, x10, x9, 7);  KV_QR(x12, x15, x14, 7);
        KV_QR(x2, x1, x0, 9);    KV_QR(x7, x6, x5, 9);   KV_QR(x8, x11, x10, 9);  KV_QR(x13, x12, x15, 9);
        KV_QR(x3, x2, x1, 13);   KV_QR(x4, x7, x6, 13);  KV_QR(x9, x8, x11, 13);  KV_QR(x14, x13, x12, 13);
        KV_QR(x0, x3, x2, 18);   KV_QR(x5, x4, x7, 18);  KV_QR(x10, x9, x8, 18);  KV_QR(x15, x14, x13, 18);
    }
    x0 = _mm512_add_epi32(x0, s0);    x1 = _mm512_add_epi32(x1, s1);
    x2 = _mm512_add_epi32(x2, s2);    x3 = _mm512_add_epi32(x3, s3);
    x4 = _mm512_add_epi32(x4, s4);    x5 = _mm512_add_epi32(x5, s5);
    x6 = _mm512_add_epi32(x6, s6);    x7 = _mm512_add_epi32(x7, s7);
    x8 = _mm512_add_epi32(x8, ctrLo); x9 = _mm512_add_epi32(x9, ctrHi);
    x10 = _mm512_add_epi32(x10, s10); x11 = _mm512_add_epi32(x11, s11);
    x12 = _mm512_add_epi32(x12, s12); x13 = _mm512_add_epi32(x13, s13);
    x14 = _mm512_add_epi32(x14, s14); x15 = _mm512_add_epi32(x15, s15);
    transpose(x0, x1, x2, x3);
    transpose(x4, x5, x6, x7);
    transpose(x8, x9, x10, x11);
    transpose(x12, x13, x14, x15);
    putQuarters(out, in, length, 0, x0, x4, x8, x12);
    putQuarters(out, in, length, 1, x1, x5, x9, x13);
    putQuarters(out, in, length, 2, x2, x6, x10, x14);
    putQuarters(out, in, length, 3, x3, x7, x11, x15);
}

#undef KV_QR

// Picks lane i of w from lane i of the vector given for it.
inline __m128i gather(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    return _mm_blend_epi32(_mm_blend_epi32(w0, w1, 0x2), _mm_blend_epi32(w2, w3, 0x8), 0xc);
}

inline void put16(uint8_t* out, const uint8_t* in, size_t length, int i, __m128i v) {
    const size_t at = size_t(16) * unsigned(i);
    if (at >= length) return;
    if (length - at >= 16) {
        if (in) v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
    } else {
        const __mmask16 k = __mmask16((1u << (length - at)) - 1);
        if (in) v = _mm_xor_si128(v, _mm_maskz_loadu_epi8(k, in + at));
        _mm_mask_storeu_epi8(out + at, k, v);
    }
}

// One block (length 1..64) by diagonals, as in the other files' single-block
// code; the native rotate takes two steps off each quarter-round's chain.
template <int ROUNDS>
inline void block1(uint32_t* s, const uint8_t* in, uint8_t* out, size_t length) {
    const __m128i a0 = kvSalsa20Diagonal(s, 0, 5, 10, 15), b0 = kvSalsa20Diagonal(s, 4, 9, 14, 3),
                  c0 = kvSalsa20Diagonal(s, 8, 13, 2, 7), d0 = kvSalsa20Diagonal(s, 12, 1, 6, 11);
    __m128i a = a0, b = b0, c = c0, d = d0;
#define KV_XOR_ROL(x, t, k) _mm_xor_si128(x, _mm_rol_epi32(t, k))
    KV_SALSA20_DIAGONAL_ROUNDS(ROUNDS, KV_XOR_ROL, a, b, c, d)
#undef KV_XOR_ROL
    a = _mm_add_epi32(a, a0);
    b = _mm_add_epi32(b, b0);
    c = _mm_add_epi32(c, c0);
    d = _mm_add_epi32(d, d0);
    put16(out, in, length, 0, gather(a, d, c, b));
    put16(out, in, length, 1, gather(b, a, d, c));
    put16(out, in, length, 2, gather(c, b, a, d));
    put16(out, in, length, 3, gather(d, c, b, a));
    if (++s[8] == 0) ++s[9];
}

template <int ROUNDS>
__attribute__((noinline)) void bulk(uint32_t* s, const uint8_t* in, uint8_t* out, size_t length) {
    const uint64_t first = uint64_t(s[8]) | (uint64_t(s[9]) << 32);
    uint64_t ctr = first;
    // Whole passes, then one masked pass for the rest: a partial pass costs
    // the same rounds, but needs no keystream buffer to wipe.
    for (; length >= 1024; length -= 1024, ctr += 16, out += 1024) {
        pass16<ROUNDS>(s, ctr, in, out, 1024);
        if (in) in += 1024;
    }
    if (length) {
        pass16<ROUNDS>(s, ctr, in, out, length);
        ctr += (length + 63) / 64;
    }
    s[8] = uint32_t(ctr);
    s[9] = uint32_t(ctr >> 32);
}

}  // namespace

KV_SALSA20_ENTRY_POINTS(Avx512)

}  // namespace kv

#endif
