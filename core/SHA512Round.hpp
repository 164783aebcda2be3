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
// b ^ ((a ^ b) & (b ^ c)), and b ^ c is the previous round's a ^ b: it comes
// in as `bc` and this round's a ^ b goes out in `ab`, two variables that
// swap roles from round to round instead of being copied.
#define KV_SHA512_ROUND2(a, b, c, d, e, f, g, h, wk, bc, ab)              \
    do {                                                                  \
        h += (wk) + KV_SHA512_S1(e) + (g ^ (e & (f ^ g)));                \
        d += h;                                                           \
        ab = a ^ b;                                                       \
        h += KV_SHA512_S0(a) + (b ^ (ab & bc));                           \
    } while (0)

// A round whose caller keeps b ^ c in `bc` between rounds.
#define KV_SHA512_ROUND(a, b, c, d, e, f, g, h, wk)                       \
    do {                                                                  \
        uint64_t ab_;                                                     \
        KV_SHA512_ROUND2(a, b, c, d, e, f, g, h, wk, bc, ab_);            \
        bc = ab_;                                                         \
    } while (0)

// Eight rounds over the caller's a..h and bc; WK(n) names the word plus
// constant of the n-th of them.
#define KV_SHA512_ROUNDS8(WK)                                             \
    do {                                                                  \
        uint64_t ab_;                                                     \
        KV_SHA512_ROUND2(a, b, c, d, e, f, g, h, WK(0), bc, ab_);         \
        KV_SHA512_ROUND2(h, a, b, c, d, e, f, g, WK(1), ab_, bc);         \
        KV_SHA512_ROUND2(g, h, a, b, c, d, e, f, WK(2), bc, ab_);         \
        KV_SHA512_ROUND2(f, g, h, a, b, c, d, e, WK(3), ab_, bc);         \
        KV_SHA512_ROUND2(e, f, g, h, a, b, c, d, WK(4), bc, ab_);         \
        KV_SHA512_ROUND2(d, e, f, g, h, a, b, c, WK(5), ab_, bc);         \
        KV_SHA512_ROUND2(c, d, e, f, g, h, a, b, WK(6), bc, ab_);         \
        KV_SHA512_ROUND2(b, c, d, e, f, g, h, a, WK(7), ab_, bc);         \
    } while (0)

#if defined(__x86_64__) && defined(__GNUC__)
// The round as fixed instructions, for code that runs only where rorx
// exists. Compilers sum T1 as S1 + Ch + wk + h, which puts four adds after
// S1 on the path from e to the next e; here h + wk + Ch is summed while S1
// is still being computed, so only two adds follow it. The register that
// receives a ^ b holds a piece of S1 until then, so two temporaries do.
#define KV_SHA512_RORX_TEXT(A, B, D, E, F, G, H, W, BC, AB)                                  \
    "add   %[" #W "], %[" #H "]\n\t"                                                         \
    "mov   %[" #F "], %[t0]\n\t"                                                             \
    "rorx  $14, %[" #E "], %[t1]\n\t"                                                        \
    "xor   %[" #G "], %[t0]\n\t"                                                             \
    "rorx  $18, %[" #E "], %[" #AB "]\n\t"                                                   \
    "and   %[" #E "], %[t0]\n\t"                                                             \
    "xor   %[" #AB "], %[t1]\n\t"                                                            \
    "rorx  $41, %[" #E "], %[" #AB "]\n\t"                                                   \
    "xor   %[" #G "], %[t0]\n\t"                                                             \
    "add   %[t0], %[" #H "]\n\t"                                                             \
    "xor   %[" #AB "], %[t1]\n\t"                                                            \
    "mov   %[" #A "], %[" #AB "]\n\t"                                                        \
    "add   %[t1], %[" #H "]\n\t"                                                             \
    "xor   %[" #B "], %[" #AB "]\n\t"                                                        \
    "rorx  $28, %[" #A "], %[t0]\n\t"                                                        \
    "add   %[" #H "], %[" #D "]\n\t"                                                         \
    "and   %[" #AB "], %[" #BC "]\n\t"                                                       \
    "rorx  $34, %[" #A "], %[t1]\n\t"                                                        \
    "xor   %[" #B "], %[" #BC "]\n\t"                                                        \
    "xor   %[t1], %[t0]\n\t"                                                                 \
    "rorx  $39, %[" #A "], %[t1]\n\t"                                                        \
    "add   %[" #BC "], %[" #H "]\n\t"                                                        \
    "xor   %[t1], %[t0]\n\t"                                                                 \
    "add   %[t0], %[" #H "]\n\t"

// Two rounds over the caller's a..h and bc; w0 and w1 are their words plus
// constants, memory operands. Callers rotate the names by two between calls.
// With every working variable an operand the compiler has nothing to copy;
// one round per statement made it move a..h and bc / ab about.
#define KV_SHA512_ROUNDS2_RORX(a, b, c, d, e, f, g, h, w0, w1)                                \
    do {                                                                                     \
        uint64_t ab_, t0_, t1_;                                                              \
        __asm__(KV_SHA512_RORX_TEXT(A, B, D, E, F, G, H, W0, BC, AB)                         \
                KV_SHA512_RORX_TEXT(H, A, C, D, E, F, G, W1, AB, BC)                         \
                : [A] "+r"(a), [B] "+r"(b), [C] "+r"(c), [D] "+r"(d), [E] "+r"(e),           \
                  [F] "+r"(f), [G] "+r"(g), [H] "+r"(h), [BC] "+r"(bc), [AB] "=&r"(ab_),     \
                  [t0] "=&r"(t0_), [t1] "=&r"(t1_)                                           \
                : [W0] "m"(w0), [W1] "m"(w1)                                                 \
                : "cc");                                                                     \
    } while (0)
#endif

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
