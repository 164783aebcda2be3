#include "core/X25519.hpp"

#include <cstring>

#include "core/CpuVariants.hpp"
#include "core/Ed25519.hpp"
#include "core/Field25519.hpp"
#include "core/Utils.hpp"
#include "core/X25519Dispatch.hpp"
#include "core/X25519Ladder.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kv {

using namespace fe25519;

namespace {

using x25519ladder::A24;
typedef x25519ladder::LadderState<Fe> LadderState;

void ladderGeneric(LadderState& s) { x25519ladder::ladder(s); }

#if defined(__x86_64__)
// The same code with mulx, which leaves the flags alone and frees registers.
__attribute__((target("bmi2"))) void ladderBmi2(LadderState& s) { x25519ladder::ladder(s); }
#endif

// ---- AVX2 ladder: four field elements side by side ------------------------
// One ladder step is three rounds of four multiplications, each round one
// pass over ten 26/25-bit limbs held in the four 64-bit lanes of a vector:
//   round 1: [x2+z2, x2-z2, x3-z3, x3+z3] * [x2+z2, x2-z2, x2+z2, x2-z2]
//          = [AA, BB, DA, CB]
//   round 2: [DA+CB, DA-CB, AA, E] * [DA+CB, DA-CB, BB, a24], E = AA - BB
//   round 3: [AA*BB, E, (DA+CB)^2, (DA-CB)^2] * [1, AA + a24 E, 1, x1]
//          = [x2, z2, x3, z3] for the next step.
// Limbs stay below 2^27.6, so 19 g fits the 32-bit multiplier inputs and
// ten products sum below 2^63.

#if defined(__x86_64__)
#define KV_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct Fe4 {
    __m256i v[10];
};

constexpr uint64_t MASK26 = (uint64_t(1) << 26) - 1;
constexpr uint64_t MASK25 = (uint64_t(1) << 25) - 1;

// c = limb i >> width; limb i keeps its width; the next limb gains c.
KV_AVX2 void carryStep(Fe4& h, int i) {
    const __m256i c = _mm256_srli_epi64(h.v[i], i & 1 ? 25 : 26);
    h.v[i] = _mm256_and_si256(h.v[i], _mm256_set1_epi64x(int64_t(i & 1 ? MASK25 : MASK26)));
    if (i == 9) {
        // 2^255 = 19; c * 19 as 16c + 2c + c, since c may exceed 32 bits.
        const __m256i c19 = _mm256_add_epi64(
            _mm256_add_epi64(_mm256_slli_epi64(c, 4), _mm256_slli_epi64(c, 1)), c);
        h.v[0] = _mm256_add_epi64(h.v[0], c19);
    } else {
        h.v[i + 1] = _mm256_add_epi64(h.v[i + 1], c);
    }
}

// Two interleaved chains, then the wrap-around: every limb ends within its
// width except limbs 1 and 5, which may exceed it slightly.
KV_AVX2 void carry4(Fe4& h) {
    carryStep(h, 0);
    carryStep(h, 4);
    carryStep(h, 1);
    carryStep(h, 5);
    carryStep(h, 2);
    carryStep(h, 6);
    carryStep(h, 3);
    carryStep(h, 7);
    carryStep(h, 4);
    carryStep(h, 8);
    carryStep(h, 9);
    carryStep(h, 0);
}

KV_AVX2 void mul4(Fe4& h, const Fe4& f, const Fe4& g) {
    const __m256i nineteen = _mm256_set1_epi64x(19);
    // Limb i weighs 2^ceil(25.5 i): an odd-by-odd product carries an extra
    // factor 2 (taken on f, below 2^28.6), and one past limb 9 wraps around
    // with factor 19 (taken on g, below 2^31.9).
    __m256i g19[10], r[10];
#pragma GCC unroll 10
    for (int j = 1; j < 10; ++j) g19[j] = _mm256_mul_epu32(g.v[j], nineteen);
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
        const __m256i fi = f.v[i];
        const __m256i fi2 = (i & 1) ? _mm256_add_epi64(fi, fi) : fi;
#pragma GCC unroll 10
        for (int j = 0; j < 10; ++j) {
            const __m256i a = (j & 1) ? fi2 : fi;
            const __m256i b = i + j >= 10 ? g19[j] : g.v[j];
            const int k = i + j >= 10 ? i + j - 10 : i + j;
            const __m256i p = _mm256_mul_epu32(a, b);
            r[k] = i == 0 ? p : _mm256_add_epi64(r[k], p);
            // Keeps the sums in running order: regrouped, they would hold
            // all hundred products at once and spill them to the stack.
            __asm__("" : "+x"(r[k]));
        }
    }
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) h.v[i] = r[i];
    carry4(h);
}

KV_AVX2 __m256i twoP(int i) {
    return _mm256_set1_epi64x(i == 0 ? 0x7FFFFDAll : ((i & 1) ? 0x3FFFFFEll : 0x7FFFFFEll));
}

// Lanes whose bit is set in laneBits come from b, the others from a.
#define KV_BLEND(a, b, laneBits)                                                          \
    _mm256_blend_epi32((a), (b), (((laneBits) & 1) ? 0x03 : 0) | (((laneBits) & 2) ? 0x0C : 0) | \
                                     (((laneBits) & 4) ? 0x30 : 0) | (((laneBits) & 8) ? 0xC0 : 0))
#define KV_LANES(l0, l1, l2, l3) ((l0) | ((l1) << 2) | ((l2) << 4) | ((l3) << 6))

__attribute__((target("avx2"))) void ladderAvx2(LadderState& s) {
    using namespace fe25519;
    Fe x1 = s.x1;
    carry(x1);
    carry(x1);
    uint64_t x1Limbs[10];
    for (int k = 0; k < 5; ++k) {
        x1Limbs[2 * k] = x1.v[k] & MASK26;
        x1Limbs[2 * k + 1] = x1.v[k] >> 26;
    }

    Fe4 st, k3;  // state [x2, z2, x3, z3]; round-3 factors [1, -, 1, x1]
    for (int i = 0; i < 10; ++i) {
        const int64_t one = i == 0 ? 1 : 0;
        st.v[i] = _mm256_set_epi64x(one, int64_t(x1Limbs[i]), 0, one);
        k3.v[i] = _mm256_set_epi64x(int64_t(x1Limbs[i]), one, 0, one);
    }
    const __m256i a24 = _mm256_set_epi64x(A24, 0, 0, 0);
    const __m256i zero = _mm256_setzero_si256();

    Fe4 l, r, m1, m2;
    uint64_t swap = 0;
    for (int pos = 254; pos >= 0; --pos) {
        const uint64_t bit = (s.k[pos >> 3] >> (pos & 7)) & 1;
        swap ^= bit;
        const __m256i swapMask = _mm256_set1_epi64x(int64_t(0 - swap));
        swap = bit;
        for (int i = 0; i < 10; ++i) {
            __m256i v = st.v[i];
            const __m256i crossed = _mm256_permute4x64_epi64(v, KV_LANES(2, 3, 0, 1));
            v = _mm256_xor_si256(v, _mm256_and_si256(swapMask, _mm256_xor_si256(v, crossed)));
            // [x2, x2, x3, x3] + [z2, 2p - z2, z3, 2p - z3]
            const __m256i t1 = _mm256_permute4x64_epi64(v, KV_LANES(0, 0, 2, 2));
            const __m256i t2 = _mm256_permute4x64_epi64(v, KV_LANES(1, 1, 3, 3));
            const __m256i u = _mm256_add_epi64(t1, KV_BLEND(t2, _mm256_sub_epi64(twoP(i), t2), 0xA));
            l.v[i] = _mm256_permute4x64_epi64(u, KV_LANES(0, 1, 3, 2));
            r.v[i] = _mm256_permute4x64_epi64(u, KV_LANES(0, 1, 0, 1));
        }
        mul4(m1, l, r);  // [AA, BB, DA, CB]

        for (int i = 0; i < 10; ++i) {
            const __m256i v1 = _mm256_permute4x64_epi64(m1.v[i], KV_LANES(2, 2, 0, 0));
            const __m256i v2 = _mm256_permute4x64_epi64(m1.v[i], KV_LANES(3, 3, 1, 1));
            __m256i w = KV_BLEND(v2, _mm256_sub_epi64(twoP(i), v2), 0xA);
            w = KV_BLEND(w, zero, 0x4);
            l.v[i] = _mm256_add_epi64(v1, w);                              // [DA+CB, DA-CB, AA, E]
            r.v[i] = KV_BLEND(KV_BLEND(l.v[i], v2, 0x4), i == 0 ? a24 : zero, 0x8);  // [.., .., BB, a24]
        }
        mul4(m2, l, r);  // [(DA+CB)^2, (DA-CB)^2, AA*BB, a24 E]

        for (int i = 0; i < 10; ++i) {
            const __m256i e = _mm256_permute4x64_epi64(l.v[i], KV_LANES(3, 3, 3, 3));
            const __m256i moved = _mm256_permute4x64_epi64(m2.v[i], KV_LANES(2, 0, 0, 1));
            const __m256i sum = _mm256_add_epi64(_mm256_permute4x64_epi64(m1.v[i], KV_LANES(0, 0, 0, 0)),
                                                 _mm256_permute4x64_epi64(m2.v[i], KV_LANES(3, 3, 3, 3)));
            l.v[i] = KV_BLEND(moved, e, 0x2);      // [AA*BB, E, (DA+CB)^2, (DA-CB)^2]
            r.v[i] = KV_BLEND(k3.v[i], sum, 0x2);  // [1, AA + a24 E, 1, x1]
        }
        mul4(st, l, r);
    }
    const __m256i swapMask = _mm256_set1_epi64x(int64_t(0 - swap));
    alignas(32) uint64_t lanes[10][4];
    for (int i = 0; i < 10; ++i) {
        __m256i v = st.v[i];
        const __m256i crossed = _mm256_permute4x64_epi64(v, KV_LANES(2, 3, 0, 1));
        v = _mm256_xor_si256(v, _mm256_and_si256(swapMask, _mm256_xor_si256(v, crossed)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[i]), v);
    }
    for (int k = 0; k < 5; ++k) {
        s.x2.v[k] = lanes[2 * k][0] + (lanes[2 * k + 1][0] << 26);
        s.z2.v[k] = lanes[2 * k][1] + (lanes[2 * k + 1][1] << 26);
    }
    Utils::wipe(&st, sizeof(st));
    Utils::wipe(&k3, sizeof(k3));
    Utils::wipe(&l, sizeof(l));
    Utils::wipe(&r, sizeof(r));
    Utils::wipe(&m1, sizeof(m1));
    Utils::wipe(&m2, sizeof(m2));
    Utils::wipe(lanes, sizeof(lanes));
    Utils::wipe(x1Limbs, sizeof(x1Limbs));
}
#endif

void finishFiveLimb(LadderState& s, uint8_t out[32]) { x25519ladder::finish(s, out); }

#if defined(__x86_64__)
#define KV_X25519_X86 1

// The inversion in radix 2^64 (mulx and adcx/adox).
void finishAdxQuotient(LadderState& s, uint8_t out[32]) {
    uint8_t x[32], z[32];
    toBytes(x, s.x2);
    toBytes(z, s.z2);
    x25519QuotientAdx(out, x, z);
    Utils::wipe(&s, sizeof(s));
    Utils::wipe(x, sizeof(x));
    Utils::wipe(z, sizeof(z));
}
#endif

// A five-limb ladder as a variant: start, run, divide; the finish wipes.
template <void (*Run)(LadderState&), void (*Finish)(LadderState&, uint8_t*) = finishFiveLimb>
void fiveLimbLadder(uint8_t out[32], const uint8_t k[32], const uint8_t point[32]) {
    LadderState s;
    x25519ladder::start(s, k, point);
    Run(s);
    Finish(s, out);
}

// In order of preference, last best, by measurement on a core with all of
// them: four 25.5-bit lanes in AVX2 beat the radix 2^64 mulx/adx ladder
// (by about a sixth), which beats the five-limb code; the inversion after
// the ladder, one long chain of squarings, is quicker in radix 2^64.
const X25519Variant VARIANTS[] = {
    {"portable", fiveLimbLadder<ladderGeneric>},
#ifdef KV_X25519_X86
    {"bmi2", fiveLimbLadder<ladderBmi2>},
    {"adx", x25519LadderAdx},
    {"avx2", fiveLimbLadder<ladderAvx2>},
    {"avx2+adx", fiveLimbLadder<ladderAvx2, finishAdxQuotient>},
#endif
};

#ifdef KV_X25519_X86
bool hasBmi2Adx() noexcept {
    // Not every compiler's feature test knows adx: leaf 7, EBX bit 19.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool hasAdx = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b >> 19 & 1);
    return hasAdx && __builtin_cpu_supports("bmi2");
}
#endif

bool runs(const X25519Variant& v) noexcept {
#ifdef KV_X25519_X86
    if (std::strcmp(v.name, "bmi2") == 0) return __builtin_cpu_supports("bmi2");
    if (std::strcmp(v.name, "avx2") == 0) return __builtin_cpu_supports("avx2");
    if (std::strcmp(v.name, "adx") == 0) return hasBmi2Adx();
    if (std::strcmp(v.name, "avx2+adx") == 0) return hasBmi2Adx() && __builtin_cpu_supports("avx2");
#endif
    return std::strcmp(v.name, "portable") == 0;
}

// Filtered on first use, which is safe from static initialisers.
const CpuVariants<X25519Variant, sizeof(VARIANTS) / sizeof(VARIANTS[0])>& supported() noexcept {
    static const auto s = cpuVariants(VARIANTS, runs);
    return s;
}

void clamp(uint8_t k[32], const uint8_t scalar[32]) {
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

}  // namespace

const X25519Variant* x25519Variants(size_t* count) noexcept {
    *count = supported().count;
    return supported().list;
}

const X25519Variant& x25519Active() noexcept { return supported().widest(); }

void x25519Using(const X25519Variant& v, uint8_t out[32], const uint8_t scalar[32],
                 const uint8_t point[32]) {
    uint8_t k[32];
    clamp(k, scalar);
    v.ladder(out, k, point);
    Utils::wipe(k, sizeof(k));
}

void x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
    static const X25519Variant& active = x25519Active();
    x25519Using(active, out, scalar, point);
}

void x25519Portable(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
    x25519Using(supported().list[0], out, scalar, point);
}

void x25519Base(uint8_t out[32], const uint8_t scalar[32]) {
    uint8_t k[32];
    clamp(k, scalar);
    // u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y) maps the Edwards point onto
    // the Montgomery curve; base point 9 is the image of the Edwards base.
    Fe y, z, num, den;
    Ed25519::scalarMultBaseYZ(y, z, k);
    add(num, z, y);
    sub(den, z, y);
    invert(den, den);
    mul(num, num, den);
    toBytes(out, num);
    Utils::wipe(k, sizeof(k));
    Utils::wipe(&y, sizeof(y));
    Utils::wipe(&z, sizeof(z));
    Utils::wipe(&num, sizeof(num));
    Utils::wipe(&den, sizeof(den));
}

}  // namespace kv
