#ifndef KV_CORE_SHA512_DISPATCH_HPP
#define KV_CORE_SHA512_DISPATCH_HPP

// Internal to SHA-512, its tests and benchmarks. Declarations only, for the
// reason given in Salsa20Dispatch.hpp.

#include <cstddef>
#include <cstdint>

namespace kv {

// Compresses `count` 128-byte blocks into the eight state words.
using Sha512CompressFn = void (*)(uint64_t* state, const uint8_t* blocks, size_t count);

struct Sha512Variant {
    const char* name;
    Sha512CompressFn fewBlocks;   // runs of one to three blocks
    Sha512CompressFn manyBlocks;  // runs of four or more
};

// Every variant built into this program that this CPU can run, portable
// first, the pick last. Never empty.
const Sha512Variant* sha512Variants(size_t* count) noexcept;
const Sha512Variant& sha512Active() noexcept;

// SHA512::hash through the given variant, for tests and benchmarks.
void sha512HashWith(const Sha512Variant& v, void* digest, const void* data, size_t length);

extern const uint64_t SHA512_K[80];

void sha512Avx512Compress(uint64_t* state, const uint8_t* blocks, size_t count);

}  // namespace kv

#endif
