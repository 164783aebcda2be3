// Poly1305 sixteen blocks at a time with the 52-bit multiply-add
// instructions: the accumulator in radix 2^44 (limbs of 44, 44 and 42 bits),
// eight blocks per vector, two vectors in flight so that one's carries
// overlap the other's products. Built with -mavx512f -mavx512ifma only.
//
// Lane j of the first vector takes blocks j, j + 16, j + 32, ... and is
// multiplied by r^16 between them; the second vector takes blocks j + 8, ...
// At the end each lane is multiplied by the power of r its last block still
// owes (r^16 - j or r^8 - j), and the lanes are summed. Everything is
// straight-line vector arithmetic: no branch or address depends on data.

#if defined(__x86_64__)

#include "core/Avx512Intrinsics.hpp"

#include "core/Poly1305Dispatch.hpp"


namespace kv {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t M44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t M42 = (uint64_t(1) << 42) - 1;

struct Limbs {
    __m512i l0, l1, l2;
};

// a * b mod 2^130 - 5, partly reduced: limbs below 2^44 + 2^13, 2^44 + 2^13
// and 2^42. Inputs need limbs below 2^52 and b's below 2^45, so that 20 * b
// stays inside the 52 bits the multiplier reads. 2^132 = 20 mod p folds the
// terms above 2^130 into the lower limbs.
inline Limbs mul(const Limbs& a, const Limbs& b) {
    const __m512i m44 = _mm512_set1_epi64(M44), m42 = _mm512_set1_epi64(M42);
    const __m512i s1 = _mm512_add_epi64(_mm512_slli_epi64(b.l1, 4), _mm512_slli_epi64(b.l1, 2));
    const __m512i s2 = _mm512_add_epi64(_mm512_slli_epi64(b.l2, 4), _mm512_slli_epi64(b.l2, 2));
    const __m512i z = _mm512_setzero_si512();
    // Low and high 52-bit halves of each limb's products, kept apart: the
    // high half sits 52 bits up, 8 bits into the next limb.
    __m512i lo0 = _mm512_madd52lo_epu64(z, a.l0, b.l0);
    __m512i hi0 = _mm512_madd52hi_epu64(z, a.l0, b.l0);
    __m512i lo1 = _mm512_madd52lo_epu64(z, a.l0, b.l1);
    __m512i hi1 = _mm512_madd52hi_epu64(z, a.l0, b.l1);
    __m512i lo2 = _mm512_madd52lo_epu64(z, a.l0, b.l2);
    __m512i hi2 = _mm512_madd52hi_epu64(z, a.l0, b.l2);
    lo0 = _mm512_madd52lo_epu64(lo0, a.l1, s2);
    hi0 = _mm512_madd52hi_epu64(hi0, a.l1, s2);
    lo1 = _mm512_madd52lo_epu64(lo1, a.l1, b.l0);
    hi1 = _mm512_madd52hi_epu64(hi1, a.l1, b.l0);
    lo2 = _mm512_madd52lo_epu64(lo2, a.l1, b.l1);
    hi2 = _mm512_madd52hi_epu64(hi2, a.l1, b.l1);
    lo0 = _mm512_madd52lo_epu64(lo0, a.l2, s1);
    hi0 = _mm512_madd52hi_epu64(hi0, a.l2, s1);
    lo1 = _mm512_madd52lo_epu64(lo1, a.l2, s2);
    hi1 = _mm512_madd52hi_epu64(hi1, a.l2, s2);
    lo2 = _mm512_madd52lo_epu64(lo2, a.l2, b.l0);
    hi2 = _mm512_madd52hi_epu64(hi2, a.l2, b.l0);

    Limbs h;
    h.l0 = _mm512_and_si512(lo0, m44);
    __m512i c = _mm512_add_epi64(_mm512_srli_epi64(lo0, 44), _mm512_slli_epi64(hi0, 8));
    lo1 = _mm512_add_epi64(lo1, c);
    h.l1 = _mm512_and_si512(lo1, m44);
    c = _mm512_add_epi64(_mm512_srli_epi64(lo1, 44), _mm512_slli_epi64(hi1, 8));
    lo2 = _mm512_add_epi64(lo2, c);
    h.l2 = _mm512_and_si512(lo2, m42);
    // Bits 130 and up come back in times 5.
    c = _mm512_add_epi64(_mm512_srli_epi64(lo2, 42), _mm512_slli_epi64(hi2, 10));
    h.l0 = _mm512_add_epi64(h.l0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    h.l1 = _mm512_add_epi64(h.l1, _mm512_srli_epi64(h.l0, 44));
    h.l0 = _mm512_and_si512(h.l0, m44);
    return h;
}

// Eight blocks, lane j from bytes 16j..16j+15, as limbs with bit 128 set.
inline Limbs load8(const uint8_t* m) {
    const __m512i v0 = _mm512_loadu_si512(m), v1 = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_permutex2var_epi64(v0, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), v1);
    const __m512i hi = _mm512_permutex2var_epi64(v0, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), v1);
    const __m512i m44 = _mm512_set1_epi64(M44);
    Limbs x;
    x.l0 = _mm512_and_si512(lo, m44);
    x.l1 = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44);
    x.l2 = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(uint64_t(1) << 40));
    return x;
}

inline Limbs add(const Limbs& a, const Limbs& b) {
    return {_mm512_add_epi64(a.l0, b.l0), _mm512_add_epi64(a.l1, b.l1), _mm512_add_epi64(a.l2, b.l2)};
}

inline Limbs broadcast(uint64_t l0, uint64_t l1, uint64_t l2) {
    return {_mm512_set1_epi64(int64_t(l0)), _mm512_set1_epi64(int64_t(l1)), _mm512_set1_epi64(int64_t(l2))};
}

inline Limbs blend(__mmask8 k, const Limbs& a, const Limbs& b) {
    return {_mm512_mask_blend_epi64(k, a.l0, b.l0), _mm512_mask_blend_epi64(k, a.l1, b.l1),
            _mm512_mask_blend_epi64(k, a.l2, b.l2)};
}

}  // namespace

size_t poly1305IfmaBlocks(uint64_t* h, const uint64_t* r, const uint8_t* m, size_t length) {
    const size_t groups = length / 128;
    if (groups == 0) return 0;

    const Limbs r1 = broadcast(r[0] & M44, ((r[0] >> 44) | (r[1] << 20)) & M44, r[1] >> 24);
    const Limbs r2 = mul(r1, r1);
    const Limbs r4 = mul(r2, r2);
    const Limbs r8 = mul(r4, r4);
    const Limbs r16 = mul(r8, r8);
    // Lane j of `owed` is r^(8 - j): bit k of the exponent picks r^(2^k).
    const Limbs one = broadcast(1, 0, 0);
    const Limbs e1 = blend(0xaa, one, r1);   // lanes 1, 3, 5, 7: exponents 7, 5, 3, 1
    const Limbs e2 = blend(0x66, one, r2);   // lanes 1, 2, 5, 6: exponents 7, 6, 3, 2
    const Limbs e4 = blend(0x1e, one, r4);   // lanes 1..4: exponents 7..4
    const Limbs owed8 = blend(0x01, mul(mul(e1, e2), e4), r8);
    const Limbs owed16 = mul(owed8, r8);

    // h joins the first block of lane 0.
    Limbs a = load8(m);
    a.l0 = _mm512_mask_add_epi64(a.l0, 1, a.l0, _mm512_set1_epi64(int64_t(h[0] & M44)));
    a.l1 = _mm512_mask_add_epi64(a.l1, 1, a.l1,
                                 _mm512_set1_epi64(int64_t(((h[0] >> 44) | (h[1] << 20)) & M44)));
    a.l2 = _mm512_mask_add_epi64(a.l2, 1, a.l2,
                                 _mm512_set1_epi64(int64_t((h[1] >> 24) | (h[2] << 40))));
    const uint8_t* p = m + 128;
    Limbs b = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    size_t left = groups - 1;
    if (left) {
        b = load8(p);
        p += 128;
        --left;
    }
    for (; left >= 2; left -= 2, p += 256) {
        a = add(mul(a, r16), load8(p));
        b = add(mul(b, r16), load8(p + 128));
    }
    Limbs sum;
    if (left) {
        // An odd number of groups: a takes the last one and owes less.
        a = add(mul(a, r16), load8(p));
        sum = add(mul(a, owed8), mul(b, owed16));
    } else if (groups == 1) {
        sum = mul(a, owed8);
    } else {
        sum = add(mul(a, owed16), mul(b, owed8));
    }

    // Sixteen lanes' limbs, each below 2^45, sum below 2^49 per limb.
    uint64_t l0 = uint64_t(_mm512_reduce_add_epi64(sum.l0));
    uint64_t l1 = uint64_t(_mm512_reduce_add_epi64(sum.l1));
    uint64_t l2 = uint64_t(_mm512_reduce_add_epi64(sum.l2));
    l1 += l0 >> 44;
    l0 &= M44;
    l2 += l1 >> 44;
    l1 &= M44;
    const uint64_t c = l2 >> 42;
    l2 &= M42;
    l0 += c * 5;
    l1 += l0 >> 44;
    l0 &= M44;
    // Now below 2^130 + 2^89: back to radix 2^64 with h[2] at most 4.
    const u128 low = u128(l0) + (u128(l1) << 44);
    const u128 mid = (low >> 64) + (u128(l2) << 24);
    h[0] = uint64_t(low);
    h[1] = uint64_t(mid);
    h[2] = uint64_t(mid >> 64);
    return groups * 128;
}

}  // namespace kv

#endif
