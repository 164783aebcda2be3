#ifndef KV_CORE_SALSA20_BLOCK_HPP
#define KV_CORE_SALSA20_BLOCK_HPP

// Pieces shared by the CPU-specific Salsa20 files. Internal linkage and
// macros only, so each file's copy is compiled with that file's own flags.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

// Four state words as one vector, from 32-bit loads: the state was just
// written in 32-bit words (key setup, counter), and a wider load of fresh
// narrow stores would stall until they reach the cache.
static inline __m128i kvSalsa20Diagonal(const uint32_t* s, int i0, int i1, int i2, int i3) {
    const __m128i lo = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(s[i0])), _mm_cvtsi32_si128(int(s[i1])));
    const __m128i hi = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(s[i2])), _mm_cvtsi32_si128(int(s[i3])));
    return _mm_unpacklo_epi64(lo, hi);
}

// The double rounds of one block held by diagonals, a = (x0, x5, x10, x15),
// b = (x4, x9, x14, x3), c = (x8, x13, x2, x7), d = (x12, x1, x6, x11), so
// that a column round is four vector steps and lane rotations turn the rows
// into the same shape. XOR_ROTL(x, t, k) is the file's x ^ rotl(t, k).
#define KV_SALSA20_DIAGONAL_ROUNDS(ROUNDS, XOR_ROTL, a, b, c, d)                            \
    for (int r_ = 0; r_ < (ROUNDS); r_ += 2) {                                               \
        b = XOR_ROTL(b, _mm_add_epi32(a, d), 7);                                             \
        c = XOR_ROTL(c, _mm_add_epi32(b, a), 9);                                             \
        d = XOR_ROTL(d, _mm_add_epi32(c, b), 13);                                            \
        a = XOR_ROTL(a, _mm_add_epi32(d, c), 18);                                            \
        /* Rows: b -> (x3, x4, x9, x14), c -> (x2, x7, x8, x13), d -> (x1, x6, x11, x12). */ \
        b = _mm_shuffle_epi32(b, 0x93);                                                      \
        c = _mm_shuffle_epi32(c, 0x4e);                                                      \
        d = _mm_shuffle_epi32(d, 0x39);                                                      \
        d = XOR_ROTL(d, _mm_add_epi32(a, b), 7);                                             \
        c = XOR_ROTL(c, _mm_add_epi32(d, a), 9);                                             \
        b = XOR_ROTL(b, _mm_add_epi32(c, d), 13);                                            \
        a = XOR_ROTL(a, _mm_add_epi32(b, c), 18);                                            \
        b = _mm_shuffle_epi32(b, 0x39);                                                      \
        c = _mm_shuffle_epi32(c, 0x4e);                                                      \
        d = _mm_shuffle_epi32(d, 0x93);                                                      \
    }

// A file's two entry points salsa20<Name>Crypt12 and ...Crypt20, from its
// bulk<ROUNDS> and block1<ROUNDS>. Calls of one block or less, the most
// frequent, go straight to the single-block code without the bulk path's
// stack frame.
#define KV_SALSA20_ENTRY_POINTS(Name)                                                         \
    namespace {                                                                               \
    template <int ROUNDS>                                                                     \
    inline __attribute__((always_inline)) void crypt(uint32_t* s, const uint8_t* in,         \
                                                     uint8_t* out, size_t length) {           \
        if (length > 64) {                                                                    \
            bulk<ROUNDS>(s, in, out, length);                                                 \
        } else if (length) {                                                                  \
            block1<ROUNDS>(s, in, out, length);                                               \
        }                                                                                     \
    }                                                                                         \
    }                                                                                         \
    void salsa20##Name##Crypt12(uint32_t* state, const uint8_t* in, uint8_t* out,             \
                                size_t length) {                                              \
        crypt<12>(state, in, out, length);                                                    \
    }                                                                                         \
    void salsa20##Name##Crypt20(uint32_t* state, const uint8_t* in, uint8_t* out,             \
                                size_t length) {                                              \
        crypt<20>(state, in, out, length);                                                    \
    }

#endif
