#ifndef KV_CORE_FIELD25519_HPP
#define KV_CORE_FIELD25519_HPP

#include <cstdint>
#include <cstring>

// Arithmetic modulo p = 2^255 - 19 for X25519 and Ed25519. Internal to core.
//
// An element is five 51-bit limbs, value = sum v[i] * 2^(51 i), not
// necessarily reduced. Bounds callers keep: mul/sq/mulSmall take limbs below
// 2^54 and return limbs below 2^52; add returns the plain limb sum (feed it
// only values below 2^52); sub takes g below 2^53 and returns limbs below
// 2^52; subLazy is sub without the final carry (limbs below 2^54, so only
// for results that go straight into a multiplication). Every function is
// constant-time in the values.

namespace kv {
namespace fe25519 {

struct Fe {
    uint64_t v[5];
};

typedef unsigned __int128 u128;

// Forced inlining lets the ladder and point formulas interleave independent
// multiplications, and lets callers compiled for newer instruction sets
// (mulx) carry these bodies along.
#define KV_FE_INLINE inline __attribute__((always_inline))

constexpr uint64_t MASK51 = (uint64_t(1) << 51) - 1;

KV_FE_INLINE void zero(Fe& h) { h = Fe{{0, 0, 0, 0, 0}}; }
KV_FE_INLINE void one(Fe& h) { h = Fe{{1, 0, 0, 0, 0}}; }

KV_FE_INLINE void add(Fe& h, const Fe& f, const Fe& g) {
    for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// One carry pass: limbs end below 2^51 except limb 0, which may exceed by 19 * 2^13.
KV_FE_INLINE void carry(Fe& h) {
    uint64_t c;
    c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
    c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
    c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
    c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
    c = h.v[4] >> 51; h.v[4] &= MASK51; h.v[0] += c * 19;
}

// f + 4p - g without the carry pass, for results that go straight into
// mul, sq or mulSmall: limbs stay below 2^54 for f and g below 2^52.
KV_FE_INLINE void subLazy(Fe& h, const Fe& f, const Fe& g) {
    h.v[0] = (f.v[0] + 0x1FFFFFFFFFFFB4ULL) - g.v[0];
    h.v[1] = (f.v[1] + 0x1FFFFFFFFFFFFCULL) - g.v[1];
    h.v[2] = (f.v[2] + 0x1FFFFFFFFFFFFCULL) - g.v[2];
    h.v[3] = (f.v[3] + 0x1FFFFFFFFFFFFCULL) - g.v[3];
    h.v[4] = (f.v[4] + 0x1FFFFFFFFFFFFCULL) - g.v[4];
}

// f + 4p - g, carried; 4p keeps every limb positive for g below 2^53.
KV_FE_INLINE void sub(Fe& h, const Fe& f, const Fe& g) {
    subLazy(h, f, g);
    carry(h);
}

// s = f + g and d = f - g unreduced (as add and subLazy), for the ladder;
// s must not alias f or g.
KV_FE_INLINE void addSubLazy(Fe& s, Fe& d, const Fe& f, const Fe& g) {
    add(s, f, g);
    subLazy(d, f, g);
}

KV_FE_INLINE void neg(Fe& h, const Fe& f) {
    Fe z;
    zero(z);
    sub(h, z, f);
}

KV_FE_INLINE void reduceProducts(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    uint64_t c;
    r1 += static_cast<uint64_t>(r0 >> 51);
    uint64_t h0 = static_cast<uint64_t>(r0) & MASK51;
    r2 += static_cast<uint64_t>(r1 >> 51);
    uint64_t h1 = static_cast<uint64_t>(r1) & MASK51;
    r3 += static_cast<uint64_t>(r2 >> 51);
    uint64_t h2 = static_cast<uint64_t>(r2) & MASK51;
    r4 += static_cast<uint64_t>(r3 >> 51);
    uint64_t h3 = static_cast<uint64_t>(r3) & MASK51;
    c = static_cast<uint64_t>(r4 >> 51);
    uint64_t h4 = static_cast<uint64_t>(r4) & MASK51;
    h0 += c * 19;
    c = h0 >> 51;
    h0 &= MASK51;
    h1 += c;
    h.v[0] = h0;
    h.v[1] = h1;
    h.v[2] = h2;
    h.v[3] = h3;
    h.v[4] = h4;
}

KV_FE_INLINE void mul(Fe& h, const Fe& f, const Fe& g) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
    u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
    u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
    u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
    u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
    reduceProducts(h, r0, r1, r2, r3, r4);
}

KV_FE_INLINE void sq(Fe& h, const Fe& f) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t d0 = 2 * f0, d1 = 2 * f1, d2 = 2 * f2, d3 = 2 * f3;
    const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
    u128 r0 = (u128)f0 * f0 + (u128)d1 * f4_19 + (u128)d2 * f3_19;
    u128 r1 = (u128)d0 * f1 + (u128)d2 * f4_19 + (u128)f3 * f3_19;
    u128 r2 = (u128)d0 * f2 + (u128)f1 * f1 + (u128)d3 * f4_19;
    u128 r3 = (u128)d0 * f3 + (u128)d1 * f2 + (u128)f4 * f4_19;
    u128 r4 = (u128)d0 * f4 + (u128)d1 * f3 + (u128)f2 * f2;
    reduceProducts(h, r0, r1, r2, r3, r4);
}

// h = f^(2^n), n >= 1.
KV_FE_INLINE void sqn(Fe& h, const Fe& f, int n) {
    sq(h, f);
    while (--n > 0) sq(h, h);
}

// h = f * c for c below 2^20 (the curve constant 121665).
KV_FE_INLINE void mulSmall(Fe& h, const Fe& f, uint32_t c) {
    reduceProducts(h, (u128)f.v[0] * c, (u128)f.v[1] * c, (u128)f.v[2] * c, (u128)f.v[3] * c,
                   (u128)f.v[4] * c);
}

// h = f * c + g for c below 2^20 and g below 2^52; limbs below 2^53.
KV_FE_INLINE void mulSmallAdd(Fe& h, const Fe& f, uint32_t c, const Fe& g) {
    mulSmall(h, f, c);
    add(h, h, g);
}

// Swaps f and g when bit is 1, without a branch.
KV_FE_INLINE void cswap(Fe& f, Fe& g, uint64_t bit) {
    const uint64_t mask = 0 - bit;
    for (int i = 0; i < 5; ++i) {
        uint64_t t = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= t;
        g.v[i] ^= t;
    }
}

// f = g when bit is 1, without a branch.
KV_FE_INLINE void cmov(Fe& f, const Fe& g, uint64_t bit) {
    const uint64_t mask = 0 - bit;
    for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

// Reads 255 bits; bit 255 is ignored, values from p to 2^255-1 are accepted
// unreduced (the arithmetic is modulo p either way).
KV_FE_INLINE void fromBytes(Fe& h, const uint8_t s[32]) {
    uint64_t w[4];
    std::memcpy(w, s, 32);  // little-endian host
    h.v[0] = w[0] & MASK51;
    h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & MASK51;
    h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & MASK51;
    h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & MASK51;
    h.v[4] = (w[3] >> 12) & MASK51;
}

// Canonical 32-byte encoding (fully reduced, bit 255 clear).
inline void toBytes(uint8_t s[32], const Fe& f) {
    Fe h = f;
    carry(h);
    carry(h);
    // Now h < 2^255 + 2^13, so h >= p exactly when h + 19 carries past bit 255.
    uint64_t q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    h.v[0] += 19 * q;
    uint64_t c;
    c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
    c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
    c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
    c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
    h.v[4] &= MASK51;
    uint64_t w[4];
    w[0] = h.v[0] | (h.v[1] << 51);
    w[1] = (h.v[1] >> 13) | (h.v[2] << 38);
    w[2] = (h.v[2] >> 26) | (h.v[3] << 25);
    w[3] = (h.v[3] >> 39) | (h.v[4] << 12);
    std::memcpy(s, w, 32);
}

// The exponentiation chains below are templates so that another element
// type with its own sq, sqn and mul (found by argument-dependent lookup)
// shares them.

// z^(2^250 - 1) and z^11, the shared prefix of the inversion and square-root chains.
template <typename E>
inline void pow2250(E& z250, E& z11, const E& z) {
    E z2, z9, t, z5, z10, z20, z50, z100;
    sq(z2, z);
    sqn(t, z2, 2);
    mul(z9, t, z);
    mul(z11, z9, z2);
    sq(t, z11);
    mul(z5, t, z9);        // 2^5 - 1
    sqn(t, z5, 5);
    mul(z10, t, z5);       // 2^10 - 1
    sqn(t, z10, 10);
    mul(z20, t, z10);      // 2^20 - 1
    sqn(t, z20, 20);
    mul(t, t, z20);        // 2^40 - 1
    sqn(t, t, 10);
    mul(z50, t, z10);      // 2^50 - 1
    sqn(t, z50, 50);
    mul(z100, t, z50);     // 2^100 - 1
    sqn(t, z100, 100);
    mul(t, t, z100);       // 2^200 - 1
    sqn(t, t, 50);
    mul(z250, t, z50);     // 2^250 - 1
}

// h = z^(p-2) = 1/z (0 maps to 0).
template <typename E>
inline void invert(E& h, const E& z) {
    E z250, z11, t;
    pow2250(z250, z11, z);
    sqn(t, z250, 5);
    mul(h, t, z11);  // 2^255 - 32 + 11
}

// h = z^((p-5)/8) = z^(2^252 - 3), used for square roots.
template <typename E>
inline void pow22523(E& h, const E& z) {
    E z250, z11, t;
    pow2250(z250, z11, z);
    sqn(t, z250, 2);
    mul(h, t, z);
}

inline bool isZero(const Fe& f) {
    uint8_t s[32];
    toBytes(s, f);
    uint8_t acc = 0;
    for (int i = 0; i < 32; ++i) acc |= s[i];
    return acc == 0;
}

// Low bit of the canonical value: the "sign" of an x coordinate.
inline unsigned isNegative(const Fe& f) {
    uint8_t s[32];
    toBytes(s, f);
    return s[0] & 1;
}

}  // namespace fe25519
}  // namespace kv

#endif
