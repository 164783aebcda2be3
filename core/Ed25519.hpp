#ifndef KV_CORE_ED25519_HPP
#define KV_CORE_ED25519_HPP

#include <cstddef>
#include <cstdint>

#include "core/Field25519.hpp"

namespace kv {

// Standard Ed25519 over raw messages. Internal to core; Crypto25519 is the
// interface the rest of the program uses. Reentrant. Work on the seed, the
// signing scalar and the nonce is constant-time; verification handles only
// public data and is variable-time. The fixed-base tables are built once, on
// first use (about a millisecond), under the C++ static-initialisation lock.
class Ed25519 {
public:
    static void publicFromSeed(uint8_t pub[32], const uint8_t seed[32]);

    // sig = R || S for the message; pub must be the key derived from seed.
    static void sign(uint8_t sig[64], const void* message, size_t length,
                     const uint8_t seed[32], const uint8_t pub[32]);

    // Rejects, besides wrong signatures: S not below the group order, R or
    // the key of small order, a key whose y is not below p or that is not a
    // curve point. R must be the canonical encoding of sB - hA.
    static bool verify(const uint8_t sig[64], const void* message, size_t length,
                       const uint8_t pub[32]);

    // Scalars modulo the group order L, little-endian, output fully reduced.
    static void reduceScalar(uint8_t out[32], const uint8_t in[64]);
    // out = (a * b + c) mod L for any 256-bit a, b, c.
    static void mulAddScalar(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
                             const uint8_t c[32]);

    // scalar * B in projective Y, Z (scalar below 2^255; constant-time). For
    // the quick X25519 base-point multiplication.
    static void scalarMultBaseYZ(fe25519::Fe& y, fe25519::Fe& z, const uint8_t scalar[32]);
};

}  // namespace kv

#endif
