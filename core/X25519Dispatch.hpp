#ifndef KV_CORE_X25519_DISPATCH_HPP
#define KV_CORE_X25519_DISPATCH_HPP

// Internal to the X25519 implementation, its tests and benchmarks.
// Declarations only, for the reason given in Salsa20Dispatch.hpp.

#include <cstddef>
#include <cstdint>

namespace kv {

// out = k * point (u coordinates) for a scalar k that is already clamped;
// bit 255 of point is ignored and unreduced u values are accepted.
using X25519LadderFn = void (*)(uint8_t out[32], const uint8_t k[32], const uint8_t point[32]);

struct X25519Variant {
    const char* name;
    X25519LadderFn ladder;
};

// Every variant built into this program that this CPU can run, portable
// first; the last one is what x25519 uses. Never empty.
const X25519Variant* x25519Variants(size_t* count) noexcept;
const X25519Variant& x25519Active() noexcept;

// x25519 through the given variant, for tests and benchmarks.
void x25519Using(const X25519Variant& v, uint8_t out[32], const uint8_t scalar[32],
                 const uint8_t point[32]);

// Radix 2^64 with mulx and adcx/adox; needs BMI2 and ADX.
void x25519LadderAdx(uint8_t out[32], const uint8_t k[32], const uint8_t point[32]);

// out = x / z for canonical encodings x and z (z = 0 gives 0), by that
// ladder's arithmetic, whose squarings chain with less latency than the
// five-limb ones. Needs BMI2 and ADX.
void x25519QuotientAdx(uint8_t out[32], const uint8_t x[32], const uint8_t z[32]);

// That ladder's field operations on four little-endian words, for tests
// against a model: any 256-bit inputs, results congruent modulo 2^255 - 19
// but not necessarily reduced. mulSmallAdd is f 121665 + g. Need BMI2 and ADX.
struct X25519AdxFieldOps {
    void (*mul)(uint64_t h[4], const uint64_t f[4], const uint64_t g[4]);
    void (*sq)(uint64_t h[4], const uint64_t f[4]);
    void (*add)(uint64_t h[4], const uint64_t f[4], const uint64_t g[4]);
    void (*sub)(uint64_t h[4], const uint64_t f[4], const uint64_t g[4]);
    void (*addSub)(uint64_t s[4], uint64_t d[4], const uint64_t f[4], const uint64_t g[4]);
    void (*mulSmallAdd)(uint64_t h[4], const uint64_t f[4], const uint64_t g[4]);
    void (*toBytes)(uint8_t s[32], const uint64_t f[4]);  // canonical
};
const X25519AdxFieldOps& x25519AdxFieldOps() noexcept;

}  // namespace kv

#endif
