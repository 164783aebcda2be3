#ifndef KV_CORE_SHA512_DISPATCH_HPP
#define KV_CORE_SHA512_DISPATCH_HPP

// Internal to SHA-512, its tests and benchmarks. Declarations only, for the
// reason given in Salsa20Dispatch.hpp.

#include <cstddef>
#include <cstdint>

namespace kv {

// Compresses `count` 128-byte blocks into the eight state words.
using Sha512CompressFn = void (*)(uint64_t* state, const uint8_t* blocks, size_t count);
// Writes the 64-byte digest of a whole message.
using Sha512HashFn = void (*)(uint8_t* digest, const uint8_t* data, size_t length);

struct Sha512Variant {
    const char* name;
    Sha512CompressFn fewBlocks;   // runs of one to three blocks
    Sha512CompressFn manyBlocks;  // runs of four or more
    // One-shot hashing, or null for the compression functions beside the
    // common padding code.
    Sha512HashFn oneShot;
};

// Every variant built into this program that this CPU can run, portable
// first, the pick last. Never empty.
const Sha512Variant* sha512Variants(size_t* count) noexcept;
const Sha512Variant& sha512Active() noexcept;

// The incremental SHA512 object through the given variant, for tests and
// benchmarks.
void sha512HashWith(const Sha512Variant& v, void* digest, const void* data, size_t length);
// SHA512::hash through the given variant; data may be null when length is 0.
void sha512OneShotWith(const Sha512Variant& v, void* digest, const void* data, size_t length);

extern const uint64_t SHA512_K[80];
extern const uint64_t SHA512_IV[8];

void sha512Avx512Compress(uint64_t* state, const uint8_t* blocks, size_t count);
void sha512Avx512Hash(uint8_t* digest, const uint8_t* data, size_t length);

}  // namespace kv

#endif
