#ifndef KV_CORE_SHA512_ROUND_HPP
#define KV_CORE_SHA512_ROUND_HPP

// The SHA-512 round, shared by the compression functions of SHA512.cpp and
// the CPU-specific files. Macros and an internal-linkage helper only, so
// each file's copy is compiled with that file's own instruction set.

#include <cstdint>

static inline uint64_t kvSha512Rotr(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

#define KV_SHA512_S0(x) (kvSha512Rotr((x), 28) ^ kvSha512Rotr((x), 34) ^ kvSha512Rotr((x), 39))
#define KV_SHA512_S1(x) (kvSha512Rotr((x), 14) ^ kvSha512Rotr((x), 18) ^ kvSha512Rotr((x), 41))

// One round; the working variables rotate by renaming. Maj(a, b, c) is
// b ^ ((a ^ b) & (b ^ c)), and b ^ c is the previous round's a ^ b, kept in
// the caller's `bc`.
#define KV_SHA512_ROUND(a, b, c, d, e, f, g, h, wk)                       \
    do {                                                                  \
        h += (wk) + KV_SHA512_S1(e) + (g ^ (e & (f ^ g)));                \
        d += h;                                                           \
        const uint64_t ab_ = a ^ b;                                       \
        h += KV_SHA512_S0(a) + (b ^ (ab_ & bc));                          \
        bc = ab_;                                                         \
    } while (0)

// Eight rounds over the caller's a..h; WK(n) names the word plus constant
// of the n-th of them.
#define KV_SHA512_ROUNDS8(WK)                                             \
    do {                                                                  \
        KV_SHA512_ROUND(a, b, c, d, e, f, g, h, WK(0));                   \
        KV_SHA512_ROUND(h, a, b, c, d, e, f, g, WK(1));                   \
        KV_SHA512_ROUND(g, h, a, b, c, d, e, f, WK(2));                   \
        KV_SHA512_ROUND(f, g, h, a, b, c, d, e, WK(3));                   \
        KV_SHA512_ROUND(e, f, g, h, a, b, c, d, WK(4));                   \
        KV_SHA512_ROUND(d, e, f, g, h, a, b, c, WK(5));                   \
        KV_SHA512_ROUND(c, d, e, f, g, h, a, b, WK(6));                   \
        KV_SHA512_ROUND(b, c, d, e, f, g, h, a, WK(7));                   \
    } while (0)

// Adds the working variables back into the chaining state after a block.
#define KV_SHA512_FEED_FORWARD(state)                                     \
    do {                                                                  \
        (state)[0] += a;                                                  \
        (state)[1] += b;                                                  \
        (state)[2] += c;                                                  \
        (state)[3] += d;                                                  \
        (state)[4] += e;                                                  \
        (state)[5] += f;                                                  \
        (state)[6] += g;                                                  \
        (state)[7] += h;                                                  \
    } while (0)

#endif
