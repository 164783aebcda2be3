// SHA-512 compression for one block at a time with the message schedule in
// 128-bit vectors, two words per step, interleaved with the scalar rounds so
// that the two kinds of work overlap instead of the schedule going first.
// The rounds use rorx. Built with -mavx512f -mavx512vl -mavx512bw
// -mavx512dq -mbmi2 only.

#if defined(__x86_64__)

#include "core/Avx512Intrinsics.hpp"

#include "core/SHA512Dispatch.hpp"
#include "core/SHA512Round.hpp"
#include "core/Utils.hpp"


namespace kv {

namespace {

// Words t and t + 1 of the schedule from the pairs p[k - 8] .. p[k - 1]
// (pair k holds words 2k and 2k + 1): s1(w[t-2]) + w[t-7] + s0(w[t-15]) +
// w[t-16], each term two lanes wide.
inline __m128i nextPair(__m128i p8, __m128i p7, __m128i p4, __m128i p3, __m128i p1) {
    const __m128i w15 = _mm_alignr_epi8(p7, p8, 8);
    const __m128i w7 = _mm_alignr_epi8(p3, p4, 8);
    const __m128i s0 = _mm_ternarylogic_epi64(_mm_ror_epi64(w15, 1), _mm_ror_epi64(w15, 8),
                                              _mm_srli_epi64(w15, 7), 0x96);
    const __m128i s1 = _mm_ternarylogic_epi64(_mm_ror_epi64(p1, 19), _mm_ror_epi64(p1, 61),
                                              _mm_srli_epi64(p1, 6), 0x96);
    return _mm_add_epi64(_mm_add_epi64(s1, w7), _mm_add_epi64(s0, p8));
}

// Eight rounds from wk[i..i+7], with four steps of the schedule for the
// words sixteen ahead between them (slots q .. q + 3 of the ring p0..p7):
// interleaved, the vector and scalar work overlap.
#define KV_ROUNDS8_SCHED(i, q0, q1, q2, q3)                             \
    do {                                                                \
        uint64_t ab_;                                                   \
        KV_SHA512_ROUND2_RORX(a, b, c, d, e, f, g, h, wk[(i) + 0], bc, ab_); \
        KV_SHA512_ROUND2_RORX(h, a, b, c, d, e, f, g, wk[(i) + 1], ab_, bc); \
        q0;                                                             \
        KV_SHA512_ROUND2_RORX(g, h, a, b, c, d, e, f, wk[(i) + 2], bc, ab_); \
        KV_SHA512_ROUND2_RORX(f, g, h, a, b, c, d, e, wk[(i) + 3], ab_, bc); \
        q1;                                                             \
        KV_SHA512_ROUND2_RORX(e, f, g, h, a, b, c, d, wk[(i) + 4], bc, ab_); \
        KV_SHA512_ROUND2_RORX(d, e, f, g, h, a, b, c, wk[(i) + 5], ab_, bc); \
        q2;                                                             \
        KV_SHA512_ROUND2_RORX(c, d, e, f, g, h, a, b, wk[(i) + 6], bc, ab_); \
        KV_SHA512_ROUND2_RORX(b, c, d, e, f, g, h, a, wk[(i) + 7], ab_, bc); \
        q3;                                                             \
    } while (0)

// Pair slot n of the ring (words 2n .. 2n + 1 of the next sixteen) from
// its predecessors: p[n] was eight pairs back, p[n+1] seven, and so on.
#define KV_P0 (p0 = nextPair(p0, p1, p4, p5, p7), put(wk, t + 0, p0, k))
#define KV_P1 (p1 = nextPair(p1, p2, p5, p6, p0), put(wk, t + 2, p1, k))
#define KV_P2 (p2 = nextPair(p2, p3, p6, p7, p1), put(wk, t + 4, p2, k))
#define KV_P3 (p3 = nextPair(p3, p4, p7, p0, p2), put(wk, t + 6, p3, k))
#define KV_P4 (p4 = nextPair(p4, p5, p0, p1, p3), put(wk, t + 8, p4, k))
#define KV_P5 (p5 = nextPair(p5, p6, p1, p2, p4), put(wk, t + 10, p5, k))
#define KV_P6 (p6 = nextPair(p6, p7, p2, p3, p5), put(wk, t + 12, p6, k))
#define KV_P7 (p7 = nextPair(p7, p0, p3, p4, p6), put(wk, t + 14, p7, k))

inline void put(uint64_t* wk, int t, __m128i pair, const uint64_t* k) {
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + t),
                    _mm_add_epi64(pair, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + t))));
}

}  // namespace

void sha512Avx512Compress(uint64_t* state, const uint8_t* blocks, size_t count) {
    const uint64_t* k = SHA512_K;
    const __m128i swap = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    // The schedule with constants added; message words, so wiped at the end.
    alignas(16) uint64_t wk[80];
    for (; count > 0; --count, blocks += 128) {
        const __m128i* m = reinterpret_cast<const __m128i*>(blocks);
        __m128i p0 = _mm_shuffle_epi8(_mm_loadu_si128(m + 0), swap);
        __m128i p1 = _mm_shuffle_epi8(_mm_loadu_si128(m + 1), swap);
        __m128i p2 = _mm_shuffle_epi8(_mm_loadu_si128(m + 2), swap);
        __m128i p3 = _mm_shuffle_epi8(_mm_loadu_si128(m + 3), swap);
        __m128i p4 = _mm_shuffle_epi8(_mm_loadu_si128(m + 4), swap);
        __m128i p5 = _mm_shuffle_epi8(_mm_loadu_si128(m + 5), swap);
        __m128i p6 = _mm_shuffle_epi8(_mm_loadu_si128(m + 6), swap);
        __m128i p7 = _mm_shuffle_epi8(_mm_loadu_si128(m + 7), swap);
        put(wk, 0, p0, k);
        put(wk, 2, p1, k);
        put(wk, 4, p2, k);
        put(wk, 6, p3, k);
        put(wk, 8, p4, k);
        put(wk, 10, p5, k);
        put(wk, 12, p6, k);
        put(wk, 14, p7, k);

        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint64_t bc = b ^ c;
        // Each group of sixteen rounds runs beside the schedule of the
        // sixteen words after it.
#pragma GCC unroll 4
        for (int t = 16; t < 80; t += 16) {
            KV_ROUNDS8_SCHED(t - 16, KV_P0, KV_P1, KV_P2, KV_P3);
            KV_ROUNDS8_SCHED(t - 8, KV_P4, KV_P5, KV_P6, KV_P7);
        }
        KV_ROUNDS8_SCHED(64, (void)0, (void)0, (void)0, (void)0);
        KV_ROUNDS8_SCHED(72, (void)0, (void)0, (void)0, (void)0);
        KV_SHA512_FEED_FORWARD(state);
    }
    Utils::wipe(wk, sizeof(wk));
}

#undef KV_ROUNDS8_SCHED
#undef KV_P0
#undef KV_P1
#undef KV_P2
#undef KV_P3
#undef KV_P4
#undef KV_P5
#undef KV_P6
#undef KV_P7

}  // namespace kv

#endif
