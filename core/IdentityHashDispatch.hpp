#ifndef KV_CORE_IDENTITYHASH_DISPATCH_HPP
#define KV_CORE_IDENTITYHASH_DISPATCH_HPP

// Internal to the identity hash, its tests and benchmarks. Declarations
// only, for the reason given in Salsa20Dispatch.hpp.

#include <cstddef>
#include <cstdint>

namespace kv {

// Block and word counts of the scratch area; the values are fixed by the
// hash's definition (IDENTITY_HASH_MEMORY bytes).
constexpr unsigned IDENTITY_HASH_BLOCKS = 32768;   // 64-byte blocks
constexpr unsigned IDENTITY_HASH_WORDS = 262144;   // 8-byte words
// Keystream is made this many blocks at a time: large enough to amortise
// the call, small enough (16 KiB) to stay in L1 while it is consumed.
constexpr unsigned IDENTITY_HASH_CHUNK_BLOCKS = 256;

// The memory-hard part of the hash: fills the scratch area from the
// Salsa20/20 stream in `salsaState` (block counter 0), then mixes it with
// the digest `d` (64 bytes, as raw bytes held in words). Advances the stream.
using IdentityHashMemoryFn = void (*)(uint32_t* salsaState, uint64_t* d, uint8_t* scratch);

struct IdentityHashVariant {
    const char* name;
    IdentityHashMemoryFn memory;
};

// Portable first, widest last; never empty.
const IdentityHashVariant* identityHashVariants(size_t* count) noexcept;

// identityHash through the given variant, for tests and benchmarks.
void identityHashWith(const IdentityHashVariant& v, const uint8_t publicKey[64],
                      uint8_t digest[64], void* scratch);

void identityHashAvx512Memory(uint32_t* salsaState, uint64_t* d, uint8_t* scratch);

}  // namespace kv

#endif
