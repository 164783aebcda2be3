// SHA-512 compression with the message schedule in vectors, two words of a
// block per 128-bit lane, interleaved with the scalar rounds of the first
// block so that the two kinds of work overlap. Runs of two blocks share
// 256-bit vectors: one pass schedules both, and the second block's rounds
// only read the words back. (Four blocks in 512-bit vectors measured slower
// on a core that splits them in two halves.) The rounds use rorx. Built
// with -mavx512f -mavx512vl -mavx512bw -mavx512dq -mbmi2 only.

#if defined(__x86_64__)

#include "core/Avx512Intrinsics.hpp"

#include "core/SHA512Dispatch.hpp"
#include "core/SHA512Round.hpp"
#include "core/Utils.hpp"

namespace kv {

namespace {

// The vector operations the schedule needs, one overload per width.
inline __m128i vAdd(__m128i a, __m128i b) { return _mm_add_epi64(a, b); }
inline __m256i vAdd(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

// Word 2k + 1 of lo's pair beside word 2k of hi's, in each 128-bit lane.
inline __m128i vMid(__m128i hi, __m128i lo) { return _mm_alignr_epi8(hi, lo, 8); }
inline __m256i vMid(__m256i hi, __m256i lo) { return _mm256_alignr_epi8(hi, lo, 8); }

inline __m128i vSigma0(__m128i x) {
    return _mm_ternarylogic_epi64(_mm_ror_epi64(x, 1), _mm_ror_epi64(x, 8), _mm_srli_epi64(x, 7), 0x96);
}
inline __m256i vSigma0(__m256i x) {
    return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 1), _mm256_ror_epi64(x, 8),
                                     _mm256_srli_epi64(x, 7), 0x96);
}
inline __m128i vSigma1(__m128i x) {
    return _mm_ternarylogic_epi64(_mm_ror_epi64(x, 19), _mm_ror_epi64(x, 61), _mm_srli_epi64(x, 6), 0x96);
}
inline __m256i vSigma1(__m256i x) {
    return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 19), _mm256_ror_epi64(x, 61),
                                     _mm256_srli_epi64(x, 6), 0x96);
}

// Pair k (words 2k, 2k + 1) of each lane's block, big-endian words made
// native.
inline __m128i swapWords() { return _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8); }
inline __m128i pairAt(const uint8_t* block, int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
}
inline __m128i loadPair(const __m128i* /*tag*/, const uint8_t* const* blocks, int k) {
    return _mm_shuffle_epi8(pairAt(blocks[0], k), swapWords());
}
inline __m256i loadPair(const __m256i* /*tag*/, const uint8_t* const* blocks, int k) {
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(pairAt(blocks[0], k)),
                                              pairAt(blocks[1], k), 1);
    return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(swapWords()));
}

// Constant pair k in every lane.
inline __m128i constPair(const __m128i* /*tag*/, int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA512_K + 2 * k));
}
inline __m256i constPair(const __m256i* /*tag*/, int k) {
    return _mm256_broadcastsi128_si256(constPair(static_cast<const __m128i*>(nullptr), k));
}

inline void store(uint64_t* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
inline void store(uint64_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// Words t and t + 1 of the schedule from the pairs p[k - 8] .. p[k - 1]
// (pair k holds words 2k and 2k + 1): s1(w[t-2]) + w[t-7] + s0(w[t-15]) +
// w[t-16], each term two words wide in every lane.
template <class V>
inline V nextPair(V p8, V p7, V p4, V p3, V p1) {
    return vAdd(vAdd(vSigma1(p1), vMid(p3, p4)), vAdd(vSigma0(vMid(p7, p8)), p8));
}

// The schedule with constants added, for the LANES blocks of one run:
// words t and t + 1 of block j sit at wk[t / 2 * 2 * LANES + 2 * j].
template <class V>
struct Schedule {
    static constexpr int LANES = int(sizeof(V) / 16);
    alignas(sizeof(V)) uint64_t wk[80 * LANES];

    void put(int k, V pair) { store(wk + 2 * LANES * k, vAdd(pair, constPair(static_cast<V*>(nullptr), k))); }
    // Message words: zeroed before the frame is released.
    void wipe() {
        Utils::wipe(wk, sizeof(wk));
    }
};

// Rounds i .. i + 7 of the block whose words start at w, with four steps
// of the schedule between them: interleaved, the vector and scalar work
// overlap.
#define KV_ROUNDS8_SCHED(i, q0, q1, q2, q3)                                         \
    do {                                                                            \
        KV_SHA512_ROUNDS2_RORX(a, b, c, d, e, f, g, h, KV_W((i) + 0), KV_W((i) + 1)); \
        q0;                                                                         \
        KV_SHA512_ROUNDS2_RORX(g, h, a, b, c, d, e, f, KV_W((i) + 2), KV_W((i) + 3)); \
        q1;                                                                         \
        KV_SHA512_ROUNDS2_RORX(e, f, g, h, a, b, c, d, KV_W((i) + 4), KV_W((i) + 5)); \
        q2;                                                                         \
        KV_SHA512_ROUNDS2_RORX(c, d, e, f, g, h, a, b, KV_W((i) + 6), KV_W((i) + 7)); \
        q3;                                                                         \
    } while (0)

#define KV_W(t) w[(t) / 2 * 2 * S::LANES + (t) % 2]

// Pair slot n of the ring (pair k = t / 2 + n of the next sixteen words)
// from its predecessors: p[n] was eight pairs back, p[n+1] seven, and so on.
#define KV_P0 (p0 = nextPair(p0, p1, p4, p5, p7), s.put(t / 2 + 0, p0))
#define KV_P1 (p1 = nextPair(p1, p2, p5, p6, p0), s.put(t / 2 + 1, p1))
#define KV_P2 (p2 = nextPair(p2, p3, p6, p7, p1), s.put(t / 2 + 2, p2))
#define KV_P3 (p3 = nextPair(p3, p4, p7, p0, p2), s.put(t / 2 + 3, p3))
#define KV_P4 (p4 = nextPair(p4, p5, p0, p1, p3), s.put(t / 2 + 4, p4))
#define KV_P5 (p5 = nextPair(p5, p6, p1, p2, p4), s.put(t / 2 + 5, p5))
#define KV_P6 (p6 = nextPair(p6, p7, p2, p3, p5), s.put(t / 2 + 6, p6))
#define KV_P7 (p7 = nextPair(p7, p0, p3, p4, p6), s.put(t / 2 + 7, p7))
#define KV_NONE (void)0

// Compresses Schedule<V>::LANES consecutive blocks into the state.
template <class V>
__attribute__((always_inline)) inline void compressRun(uint64_t* state,
                                                       const uint8_t* const* blocks, Schedule<V>& s) {
    using S = Schedule<V>;
    const V* tag = nullptr;
    V p0 = loadPair(tag, blocks, 0), p1 = loadPair(tag, blocks, 1);
    V p2 = loadPair(tag, blocks, 2), p3 = loadPair(tag, blocks, 3);
    V p4 = loadPair(tag, blocks, 4), p5 = loadPair(tag, blocks, 5);
    V p6 = loadPair(tag, blocks, 6), p7 = loadPair(tag, blocks, 7);
    s.put(0, p0);
    s.put(1, p1);
    s.put(2, p2);
    s.put(3, p3);
    s.put(4, p4);
    s.put(5, p5);
    s.put(6, p6);
    s.put(7, p7);

    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t bc = b ^ c;
    const uint64_t* w = s.wk;
    // Each group of sixteen rounds of the first block runs beside the
    // schedule of the sixteen words after it, for every block of the run.
#pragma GCC unroll 4
    for (int t = 16; t < 80; t += 16) {
        KV_ROUNDS8_SCHED(t - 16, KV_P0, KV_P1, KV_P2, KV_P3);
        KV_ROUNDS8_SCHED(t - 8, KV_P4, KV_P5, KV_P6, KV_P7);
    }
    KV_ROUNDS8_SCHED(64, KV_NONE, KV_NONE, KV_NONE, KV_NONE);
    KV_ROUNDS8_SCHED(72, KV_NONE, KV_NONE, KV_NONE, KV_NONE);
    KV_SHA512_FEED_FORWARD(state);

    for (int j = 1; j < S::LANES; ++j) {
        w = s.wk + 2 * j;
        a = state[0], b = state[1], c = state[2], d = state[3];
        e = state[4], f = state[5], g = state[6], h = state[7];
        bc = b ^ c;
#pragma GCC unroll 1
        for (int i = 0; i < 80; i += 16, w += 16 * S::LANES) {
            KV_ROUNDS8_SCHED(0, KV_NONE, KV_NONE, KV_NONE, KV_NONE);
            KV_ROUNDS8_SCHED(8, KV_NONE, KV_NONE, KV_NONE, KV_NONE);
        }
        KV_SHA512_FEED_FORWARD(state);
    }
}

#undef KV_ROUNDS8_SCHED
#undef KV_W
#undef KV_P0
#undef KV_P1
#undef KV_P2
#undef KV_P3
#undef KV_P4
#undef KV_P5
#undef KV_P6
#undef KV_P7
#undef KV_NONE

// The blocks from `next` on, one lane per block, widest runs first.
struct BlockSource {
    const uint8_t* data;     // whole blocks of the message
    size_t wholeBlocks;
    const uint8_t* padded;   // then the padded tail, contiguous
    size_t count;            // blocks in all
    size_t next;

    const uint8_t* block(size_t i) const {
        return i < wholeBlocks ? data + 128 * i : padded + 128 * (i - wholeBlocks);
    }
};

template <class V>
__attribute__((always_inline)) inline void compressRuns(uint64_t* state, BlockSource& src) {
    constexpr int LANES = Schedule<V>::LANES;
    if (src.count - src.next < size_t(LANES)) return;
    Schedule<V> s;
    do {
        const uint8_t* lanes[LANES];
        for (int j = 0; j < LANES; ++j) lanes[j] = src.block(src.next + j);
        compressRun(state, lanes, s);
        src.next += LANES;
    } while (LANES > 1 && src.count - src.next >= size_t(LANES));
    s.wipe();
}

// Two blocks to a run while there are two, then one.
void compressAll(uint64_t* state, BlockSource& src) {
    compressRuns<__m256i>(state, src);
    compressRuns<__m128i>(state, src);
}

}  // namespace

void sha512Avx512Compress(uint64_t* state, const uint8_t* blocks, size_t count) {
    BlockSource src{blocks, count, nullptr, count, 0};
    compressAll(state, src);
}

// The padded tail is built in a stack buffer by vector stores (a masked load
// reads only the message's own bytes), and the message's whole blocks and
// the tail share the widest runs they fill.
void sha512Avx512Hash(uint8_t* digest, const uint8_t* data, size_t length) {
    const size_t whole = length / 128, tail = length % 128;
    const size_t padBlocks = tail + 17 > 128 ? 2 : 1;
    const uint8_t* in = data + 128 * whole;
    // Bytes of the tail, the 0x80 after them, and the length in bits in the
    // last eight bytes (the high 64 bits of the 128-bit field stay zero).
    const __mmask64 lo = tail >= 64 ? ~__mmask64(0) : (__mmask64(1) << tail) - 1;
    const __mmask64 hi = tail > 64 ? (__mmask64(1) << (tail - 64)) - 1 : 0;
    const __mmask64 markLo = tail < 64 ? __mmask64(1) << tail : 0;
    const __mmask64 markHi = tail >= 64 ? __mmask64(1) << (tail - 64) : 0;
    const __m512i mark = _mm512_set1_epi8(char(0x80));
    const __m512i len = _mm512_maskz_set1_epi64(0x80, int64_t(__builtin_bswap64(uint64_t(length) << 3)));
    const __m512i z0 = _mm512_or_si512(_mm512_maskz_loadu_epi8(lo, in), _mm512_maskz_mov_epi8(markLo, mark));
    __m512i z1 = _mm512_or_si512(_mm512_maskz_loadu_epi8(hi, hi ? in + 64 : in), _mm512_maskz_mov_epi8(markHi, mark));
    __m512i z3 = len;
    if (padBlocks == 1) {
        z1 = _mm512_or_si512(z1, len);
        z3 = _mm512_setzero_si512();
    }
    alignas(64) uint8_t pad[256];
    _mm512_store_si512(pad, z0);
    _mm512_store_si512(pad + 64, z1);
    _mm512_store_si512(pad + 128, _mm512_setzero_si512());
    _mm512_store_si512(pad + 192, z3);

    alignas(64) uint64_t state[8];
    _mm512_store_si512(state, _mm512_loadu_si512(SHA512_IV));
    BlockSource src{data, whole, pad, whole + padBlocks, 0};
    compressAll(state, src);
    _mm512_storeu_si512(digest, _mm512_shuffle_epi8(_mm512_load_si512(state),
                                                    _mm512_broadcast_i32x4(swapWords())));
    for (int i = 0; i < 4; ++i) _mm512_store_si512(pad + 64 * i, _mm512_setzero_si512());
    _mm512_store_si512(state, _mm512_setzero_si512());
    __asm__ __volatile__("" : : "r"(pad), "r"(state) : "memory");
}

}  // namespace kv

#endif
