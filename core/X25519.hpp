#ifndef KV_CORE_X25519_HPP
#define KV_CORE_X25519_HPP

#include <cstdint>

namespace kv {

// X25519 Diffie-Hellman function. Internal to core; Crypto25519 is the
// interface the rest of the program uses. Reentrant and constant-time in
// the scalar; out may alias the inputs.

// out = clamp(scalar) * point (u coordinates). Bit 255 of point is ignored;
// unreduced u values are accepted. A small-order point yields all zeros.
void x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);

// The same function on the portable 51-bit limb ladder, built without any
// CPU-specific instructions; for tests and benchmarks of that path.
void x25519Portable(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);

// out = clamp(scalar) * 9, through the Edwards fixed-base table, which is
// quicker than the ladder and gives the same bytes.
void x25519Base(uint8_t out[32], const uint8_t scalar[32]);

}  // namespace kv

#endif
