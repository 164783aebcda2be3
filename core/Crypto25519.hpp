#ifndef KV_CORE_CRYPTO25519_HPP
#define KV_CORE_CRYPTO25519_HPP

#include <cstdint>

namespace kv {

// Combined key pair: public = X25519 key (0..31) then Ed25519 key (32..63);
// private = X25519 scalar (0..31) then Ed25519 seed (32..63). Signature =
// Ed25519 (R, S) over the first 32 bytes of SHA-512(data), then those 32
// bytes. All functions are reentrant; secret-dependent work is constant-time.
class Crypto25519 {
public:
    static constexpr unsigned PUBLIC_KEY_LEN = 64;
    static constexpr unsigned PRIVATE_KEY_LEN = 64;
    static constexpr unsigned SIGNATURE_LEN = 96;
    static constexpr unsigned SHARED_KEY_LEN = 32;

    // 64 random bytes become the private key; public derived from them.
    static void generate(uint8_t pub[64], uint8_t priv[64]);
    // Derive each half of a public key from the matching private half.
    static void x25519PublicFromPrivate(uint8_t pub32[32], const uint8_t priv32[32]);
    static void ed25519PublicFromSeed(uint8_t pub32[32], const uint8_t seed32[32]);

    // keyLength bytes: SHA-512 of the X25519 result, re-hashed every 64 bytes.
    static void agree(const uint8_t myPrivate[64], const uint8_t theirPublic[64],
                      void* key, unsigned keyLength);
    static void sign(const uint8_t myPrivate[64], const uint8_t myPublic[64],
                     const void* data, unsigned length, uint8_t signature[96]);
    static bool verify(const uint8_t theirPublic[64], const void* data, unsigned length,
                       const uint8_t signature[96]);
};

}  // namespace kv

#endif
