#include "core/IdentityHash.hpp"

#include <cstring>

#include "core/ByteOrder.hpp"
#include "core/SHA512.hpp"
#include "core/Salsa20.hpp"

namespace kv {

namespace {

constexpr unsigned BLOCK = 64;
constexpr unsigned SCRATCH_BLOCKS = IDENTITY_HASH_MEMORY / BLOCK;  // 32768
constexpr unsigned SCRATCH_WORDS = IDENTITY_HASH_MEMORY / 8;       // 262144
// Keystream for the mixing phase is made this many blocks at a time: large
// enough to amortise the call, small enough (16 KiB) to stay in L1 beside
// the digest while the scratch reads miss.
constexpr unsigned CHUNK_BLOCKS = 256;

inline uint64_t load64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }

}  // namespace

// The keystream of one hash is a single continuous Salsa20/20 stream that
// does not depend on the data: blocks 0..32767 fill the scratch area and
// blocks 32768.. encrypt the digest, one block per mixing step. So it is
// produced in bulk and XORed, which is the same as encrypting 64 bytes per
// call. Filling: block j = block j-1 XOR keystream j over a zeroed area, i.e.
// each block is the running XOR of the keystream blocks so far.
void identityHash(const uint8_t publicKey[64], uint8_t digest[64], void* scratchArea) {
    uint8_t* const scratch = static_cast<uint8_t*>(scratchArea);
    uint64_t d[8];  // the digest as raw bytes held in words; XOR and swap are bytewise
    {
        uint8_t h[64];
        SHA512::hash(h, publicKey, 64);
        std::memcpy(d, h, 64);
    }
    Salsa20 s20(d, 256, reinterpret_cast<const uint8_t*>(d) + 32);

    s20.keystream20(scratch, SCRATCH_BLOCKS);
    for (unsigned j = 1; j < SCRATCH_BLOCKS; ++j) {
        uint8_t* cur = scratch + j * BLOCK;
        const uint8_t* prev = cur - BLOCK;
        for (unsigned k = 0; k < BLOCK; k += 8) store64(cur + k, load64(cur + k) ^ load64(prev + k));
    }

    alignas(64) uint8_t ks[CHUNK_BLOCKS * BLOCK];
    unsigned used = CHUNK_BLOCKS;
    for (unsigned i = 0; i < SCRATCH_WORDS; i += 2) {
        // Both words are read now, after every earlier exchange.
        const unsigned a = unsigned(ByteOrder::loadBe64(scratch + 8 * i) & 7);
        const unsigned b = unsigned(ByteOrder::loadBe64(scratch + 8 * (i + 1)) & (SCRATCH_WORDS - 1));
        uint8_t* word = scratch + 8 * b;
        const uint64_t t = load64(word);
        store64(word, d[a]);
        d[a] = t;

        if (used == CHUNK_BLOCKS) {
            s20.keystream20(ks, CHUNK_BLOCKS);
            used = 0;
        }
        const uint8_t* k = ks + used * BLOCK;
        for (unsigned w = 0; w < 8; ++w) d[w] ^= load64(k + 8 * w);
        ++used;
    }
    // s20's destructor wipes its state.
    std::memcpy(digest, d, 64);
}

}  // namespace kv
