#include "core/Poly1305.hpp"

#include <cstdint>
#include <cstring>

#include "core/ByteOrder.hpp"
#include "core/CpuVariants.hpp"
#include "core/Poly1305Dispatch.hpp"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace kv {

namespace {

// Radix 2^64: h is h0 + h1*2^64 + h2*2^128 with h2 a few bits, and each
// block costs four 64x64->128 products. Branch-free and free of
// data-dependent memory access.
using u128 = unsigned __int128;

#if defined(__x86_64__)
using Carry = unsigned char;
// sum = a + b + carryIn; returns the carry out.
inline Carry addc(uint64_t a, uint64_t b, Carry carryIn, uint64_t& sum) noexcept {
    unsigned long long out;
    const Carry c = _addcarry_u64(carryIn, a, b, &out);
    sum = out;
    return c;
}
#else
using Carry = uint64_t;
inline Carry addc(uint64_t a, uint64_t b, Carry carryIn, uint64_t& sum) noexcept {
    const u128 t = u128(a) + b + carryIn;
    sum = uint64_t(t);
    return uint64_t(t >> 64);
}
#endif

struct Accumulator {
    uint64_t r0, r1, s1;  // s1 = 5 * r1 / 4: r1's clamp makes it a multiple of 4
    uint64_t h0 = 0, h1 = 0, h2 = 0;

    explicit Accumulator(const uint8_t* key) noexcept
        : r0(ByteOrder::loadLe64(key) & 0x0ffffffc0fffffffULL),
          r1(ByteOrder::loadLe64(key + 8) & 0x0ffffffc0ffffffcULL),
          s1(r1 + (r1 >> 2)) {}

    // h = (h + m + hibit * 2^128) * r, partly reduced mod 2^130 - 5.
    // Sums are spelled out as 64-bit add-with-carry chains: left as 128-bit
    // arithmetic, the compiler sends the products through the stack, on
    // the loop's critical path.
    void blocks(const uint8_t* m, size_t length, uint64_t hibit) noexcept {
        uint64_t a0 = h0, a1 = h1, a2 = h2;
        for (; length >= 16; length -= 16, m += 16) {
            Carry c = addc(a0, ByteOrder::loadLe64(m), 0, a0);
            c = addc(a1, ByteOrder::loadLe64(m + 8), c, a1);
            a2 += c + hibit;

            // 2^128 = 5/4 mod p, so the a1*r1 and a2*r1 terms fold down via
            // s1. Bounds: a2 <= 6, r0, r1 < 2^60, s1 < 2^61, so a2 * s1 plus
            // the high word of d0 (< 2^62) stays below 2^64.
            const u128 p00 = u128(a0) * r0, p11 = u128(a1) * s1;
            const u128 p01 = u128(a0) * r1, p10 = u128(a1) * r0;
            uint64_t d0, d0h, d1, d1h;
            c = addc(uint64_t(p00), uint64_t(p11), 0, d0);
            addc(uint64_t(p00 >> 64), uint64_t(p11 >> 64), c, d0h);
            c = addc(uint64_t(p01), uint64_t(p10), 0, d1);
            addc(uint64_t(p01 >> 64), uint64_t(p10 >> 64), c, d1h);
            c = addc(d1, a2 * s1 + d0h, 0, d1);
            d1h += c;
            a2 = a2 * r0 + d1h;

            // Fold bits 130 and up back in, times 5.
            const uint64_t f = (a2 >> 2) + (a2 & ~uint64_t(3));
            a2 &= 3;
            c = addc(d0, f, 0, a0);
            c = addc(d1, 0, c, a1);
            a2 += c;
        }
        h0 = a0;
        h1 = a1;
        h2 = a2;
    }

    void finish(uint8_t* tag, const uint8_t* key) noexcept {
        // h < 2p here; subtract p once if h >= p, chosen by mask.
        u128 t = u128(h0) + 5;
        uint64_t g0 = uint64_t(t);
        t = u128(h1) + uint64_t(t >> 64);
        uint64_t g1 = uint64_t(t);
        const uint64_t g2 = h2 + uint64_t(t >> 64);
        const uint64_t mask = 0 - (g2 >> 2);
        uint64_t f0 = (h0 & ~mask) | (g0 & mask);
        uint64_t f1 = (h1 & ~mask) | (g1 & mask);

        t = u128(f0) + ByteOrder::loadLe64(key + 16);
        f0 = uint64_t(t);
        f1 = f1 + ByteOrder::loadLe64(key + 24) + uint64_t(t >> 64);
        ByteOrder::storeLe64(static_cast<uint8_t*>(tag), f0);
        ByteOrder::storeLe64(static_cast<uint8_t*>(tag) + 8, f1);
    }
};

#if defined(__x86_64__)
#define KV_POLY1305_X86 1
#endif

// Thresholds measured on a core with all of them: below these lengths the
// portable code finishes before the vector code has its powers of r.
const Poly1305Variant VARIANTS[] = {
    {"portable", nullptr, 0},
#ifdef KV_POLY1305_X86
    {"avx2", poly1305Avx2Blocks, 256},
    {"avx512ifma", poly1305IfmaBlocks, 256},
#endif
};

bool runs(const Poly1305Variant& v) noexcept {
#ifdef KV_POLY1305_X86
    if (std::strcmp(v.name, "avx2") == 0) return __builtin_cpu_supports("avx2");
    if (std::strcmp(v.name, "avx512ifma") == 0) {
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512ifma");
    }
#endif
    return v.blocks == nullptr;
}

// Filtered on first use, so that start-up code in other files may already
// call in; afterwards a guard check.
const CpuVariants<Poly1305Variant, sizeof(VARIANTS) / sizeof(VARIANTS[0])>& supported() noexcept {
    static const auto s = cpuVariants(VARIANTS, runs);
    return s;
}

}  // namespace

const Poly1305Variant* poly1305Variants(size_t* count) noexcept {
    *count = supported().count;
    return supported().list;
}

const Poly1305Variant& poly1305Active() noexcept {
    return supported().widest();
}

void poly1305Compute(const Poly1305Variant& v, uint8_t* tag, const uint8_t* m, size_t length,
                     const uint8_t* key) noexcept {
    Accumulator acc(key);
    const size_t full = length & ~size_t(15);
    size_t done = 0;
    if (v.blocks && length >= v.minLength) {
        uint64_t h[3] = {acc.h0, acc.h1, acc.h2};
        const uint64_t r[2] = {acc.r0, acc.r1};
        done = v.blocks(h, r, m, full);
        acc.h0 = h[0];
        acc.h1 = h[1];
        acc.h2 = h[2];
    }
    acc.blocks(m + done, full - done, 1);
    if (const size_t rest = length - full) {
        // The short last block is padded with a 1 byte instead of bit 128.
        uint8_t last[16] = {};
        std::memcpy(last, m + full, rest);
        last[rest] = 1;
        acc.blocks(last, 16, 0);
    }
    acc.finish(tag, key);
}

void Poly1305::compute(void* tag, const void* data, unsigned length, const void* key) {
    // Picked once; afterwards a guard check and an indirect call.
    static const Poly1305Variant& active = poly1305Active();
    poly1305Compute(active, static_cast<uint8_t*>(tag), static_cast<const uint8_t*>(data), length,
                    static_cast<const uint8_t*>(key));
}

}  // namespace kv
