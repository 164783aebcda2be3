/*
 * Joins X25519 and Ed25519 with SHA-512 over paired keys: agreement uses the first 32 bytes of
 * each key, signatures the last 32. Signing covers half of a digest rather than the data itself,
 * and appends that half after the Ed25519 part. Verification recomputes the digest and compares it
 * with the appended half before it runs the curve check.
 */
#include "core/Crypto25519.hpp"

#include <cstring>

#include "core/Ed25519.hpp"
#include "core/SHA512.hpp"
#include "core/Utils.hpp"
#include "core/X25519.hpp"

namespace kv {

void Crypto25519::generate(uint8_t pub[64], uint8_t priv[64]) {
    Utils::getSecureRandom(priv, PRIVATE_KEY_LEN);
    x25519PublicFromPrivate(pub, priv);
    ed25519PublicFromSeed(pub + 32, priv + 32);
}

void Crypto25519::x25519PublicFromPrivate(uint8_t pub32[32], const uint8_t priv32[32]) {
    x25519Base(pub32, priv32);
}

void Crypto25519::ed25519PublicFromSeed(uint8_t pub32[32], const uint8_t seed32[32]) {
    Ed25519::publicFromSeed(pub32, seed32);
}

void Crypto25519::agree(const uint8_t myPrivate[64], const uint8_t theirPublic[64], void* key,
                        unsigned keyLength) {
    uint8_t shared[32], digest[64];
    x25519(shared, myPrivate, theirPublic);
    SHA512::hash(digest, shared, sizeof(shared));
    uint8_t* out = static_cast<uint8_t*>(key);
    // Each further block is the hash of the one before: for keyLength 100 the loop copies 64
    // bytes, hashes the digest in place, then copies 36. A length of 0 writes nothing.
    for (unsigned done = 0; done < keyLength;) {
        const unsigned n = keyLength - done < 64 ? keyLength - done : 64;
        std::memcpy(out + done, digest, n);
        done += n;
        if (done < keyLength) SHA512::hash(digest, digest, sizeof(digest));
    }
    Utils::wipe(shared, sizeof(shared));
    Utils::wipe(digest, sizeof(digest));
}

void Crypto25519::sign(const uint8_t myPrivate[64], const uint8_t myPublic[64], const void* data,
                       unsigned length, uint8_t signature[96]) {
    uint8_t digest[64];
    SHA512::hash(digest, data, length);
    Ed25519::sign(signature, digest, 32, myPrivate + 32, myPublic + 32);
    std::memcpy(signature + 64, digest, 32);
}

bool Crypto25519::verify(const uint8_t theirPublic[64], const void* data, unsigned length,
                         const uint8_t signature[96]) {
    uint8_t digest[64];
    SHA512::hash(digest, data, length);
    // Every byte is compared so the time taken does not show where the first
    // difference lies.
    uint8_t diff = 0;
    for (unsigned i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(signature[64 + i] ^ digest[i]);
    // Data that does not match the appended half is refused without the costlier curve work.
    if (diff != 0) return false;
    return Ed25519::verify(signature, digest, 32, theirPublic + 32);
}

}  // namespace kv
