/*
 * Computes a Poly1305 tag over a complete message in one call.
 */
#ifndef KV_CORE_POLY1305_HPP
#define KV_CORE_POLY1305_HPP

namespace kv {

// Standard one-time authenticator. Reentrant.
class Poly1305 {
public:
    // Bytes 0..15 give the multiplier, 16..31 the final addend.
    static constexpr unsigned KEY_LEN = 32;
    static constexpr unsigned TAG_LEN = 16;
    static void compute(void* tag, const void* data, unsigned length, const void* key);
};

}  // namespace kv

#endif
