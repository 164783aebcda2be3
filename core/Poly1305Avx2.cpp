// Poly1305 four blocks at a time for CPUs without the 52-bit multiply-add:
// the accumulator in radix 2^26 (five limbs in 64-bit lanes, so that the
// 32x32->64 vector multiply serves), lane j taking blocks j, j + 4, ...
// multiplied by r^4 between them, and by the power of r it still owes at
// the end. Straight-line arithmetic: no branch or address depends on data.
// Built with -mavx2 only.

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/Poly1305Dispatch.hpp"

namespace kv {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t M26 = (uint64_t(1) << 26) - 1;

struct Limbs {
    __m256i l[5];
};

// a * b mod 2^130 - 5, partly reduced (limbs below 2^26 + 2^8, the second
// below 2^27). a's limbs must stay below 2^32 and b's below 2^29, so that
// 5 * b fits the 32 bits the multiplier reads; 2^130 = 5 mod p folds the
// products above 2^130 down.
inline Limbs mul(const Limbs& a, const Limbs& b) {
    __m256i s[5];
    for (int i = 1; i < 5; ++i) s[i] = _mm256_add_epi64(b.l[i], _mm256_slli_epi64(b.l[i], 2));
    __m256i d[5];
    for (int k = 0; k < 5; ++k) {
        // d[k] = sum of a[i] * b[k - i], with b[k - i + 5] * 5 where k < i.
        __m256i acc = _mm256_mul_epu32(a.l[0], b.l[k]);
        for (int i = 1; i < 5; ++i) {
            const __m256i f = i <= k ? b.l[k - i] : s[k - i + 5];
            acc = _mm256_add_epi64(acc, _mm256_mul_epu32(a.l[i], f));
        }
        d[k] = acc;
    }
    const __m256i m26 = _mm256_set1_epi64x(int64_t(M26));
    __m256i c;
    for (int k = 0; k < 4; ++k) {
        c = _mm256_srli_epi64(d[k], 26);
        d[k] = _mm256_and_si256(d[k], m26);
        d[k + 1] = _mm256_add_epi64(d[k + 1], c);
    }
    c = _mm256_srli_epi64(d[4], 26);
    d[4] = _mm256_and_si256(d[4], m26);
    d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d[0], 26);
    d[0] = _mm256_and_si256(d[0], m26);
    d[1] = _mm256_add_epi64(d[1], c);
    Limbs h;
    for (int k = 0; k < 5; ++k) h.l[k] = d[k];
    return h;
}

// Four blocks, lane j from bytes 16j..16j+15, as limbs with bit 128 set.
inline Limbs load4(const uint8_t* m) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    // Unpacking gives the blocks in order 0, 2, 1, 3; the permute restores it.
    const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(v0, v1), 0xd8);
    const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(v0, v1), 0xd8);
    const __m256i m26 = _mm256_set1_epi64x(int64_t(M26));
    Limbs x;
    x.l[0] = _mm256_and_si256(lo, m26);
    x.l[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), m26);
    x.l[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), m26);
    x.l[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), m26);
    x.l[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(int64_t(1) << 24));
    return x;
}

inline Limbs add(const Limbs& a, const Limbs& b) {
    Limbs x;
    for (int k = 0; k < 5; ++k) x.l[k] = _mm256_add_epi64(a.l[k], b.l[k]);
    return x;
}

// Lanes 0..3 of the result from lanes of p, q, r, s (one limb set each).
inline Limbs lanes(const Limbs& p, const Limbs& q, const Limbs& r, const Limbs& s) {
    Limbs x;
    for (int k = 0; k < 5; ++k) {
        x.l[k] = _mm256_blend_epi32(_mm256_blend_epi32(p.l[k], q.l[k], 0x0c),
                                    _mm256_blend_epi32(r.l[k], s.l[k], 0xc0), 0xf0);
    }
    return x;
}

// The radix 2^26 limbs of a value below 2^130 + 2^64, in every lane.
inline Limbs broadcast(uint64_t lo, uint64_t hi, uint64_t top) {
    const uint64_t v[5] = {lo & M26, (lo >> 26) & M26, ((lo >> 52) | (hi << 12)) & M26,
                           (hi >> 14) & M26, (hi >> 40) | (top << 24)};
    Limbs x;
    for (int k = 0; k < 5; ++k) x.l[k] = _mm256_set1_epi64x(int64_t(v[k]));
    return x;
}

}  // namespace

size_t poly1305Avx2Blocks(uint64_t* h, const uint64_t* r, const uint8_t* m, size_t length) {
    const size_t groups = length / 64;
    if (groups == 0) return 0;

    const Limbs r1 = broadcast(r[0], r[1], 0);
    const Limbs r2 = mul(r1, r1);
    const Limbs r4 = mul(r2, r2);
    const Limbs one = broadcast(1, 0, 0);
    // Lane j owes r^(4 - j): (r^2, r^2, r, r) times (r^2, r, r, 1).
    const Limbs owed = mul(lanes(r2, r2, r1, r1), lanes(r2, r1, r1, one));

    // h joins the first block of lane 0.
    Limbs acc = load4(m);
    const Limbs h0 = broadcast(h[0], h[1], h[2]);
    for (int k = 0; k < 5; ++k) {
        acc.l[k] = _mm256_add_epi64(acc.l[k], _mm256_blend_epi32(_mm256_setzero_si256(), h0.l[k], 0x03));
    }
    for (size_t g = 1; g < groups; ++g) acc = add(mul(acc, r4), load4(m + 64 * g));
    const Limbs sum = mul(acc, owed);

    uint64_t l[5];
    for (int k = 0; k < 5; ++k) {
        alignas(32) uint64_t lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), sum.l[k]);
        l[k] = lane[0] + lane[1] + lane[2] + lane[3];  // each below 2^27: no overflow
    }
    for (int k = 0; k < 4; ++k) {
        l[k + 1] += l[k] >> 26;
        l[k] &= M26;
    }
    const uint64_t c = l[4] >> 26;
    l[4] &= M26;
    l[0] += c * 5;
    l[1] += l[0] >> 26;
    l[0] &= M26;
    // Now below 2^130 + 2^52: back to radix 2^64 with h[2] at most 4.
    const u128 low = u128(l[0]) + (u128(l[1]) << 26) + (u128(l[2]) << 52);
    const u128 mid = (low >> 64) + (u128(l[3]) << 14) + (u128(l[4]) << 40);
    h[0] = uint64_t(low);
    h[1] = uint64_t(mid);
    h[2] = uint64_t(mid >> 64);
    return groups * 64;
}

}  // namespace kv

#endif
