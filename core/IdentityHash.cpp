#include "core/IdentityHash.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "core/ByteOrder.hpp"
#include "core/CpuVariants.hpp"
#include "core/IdentityHashDispatch.hpp"
#include "core/SHA512.hpp"
#include "core/Salsa20Dispatch.hpp"

namespace kv {

static_assert(IDENTITY_HASH_BLOCKS * 64 == IDENTITY_HASH_MEMORY, "scratch block count");
static_assert(IDENTITY_HASH_WORDS * 8 == IDENTITY_HASH_MEMORY, "scratch word count");

namespace {

constexpr unsigned BLOCK = 64;
constexpr unsigned CHUNK_BYTES = IDENTITY_HASH_CHUNK_BLOCKS * BLOCK;

inline uint64_t load64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }

// Kept to 8-byte accesses: the digest word just exchanged is stored in
// 8 bytes and read straight back, and a wider read of it would wait until
// the store reached the cache (a store-forwarding stall on every step).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void portableMemory(uint32_t* state, uint64_t* d, uint8_t* scratch) {
    const Salsa20CryptFn crypt20 = salsa20Active().crypt20;
    // Block j is the XOR of keystream blocks 0..j: a running XOR, kept in
    // registers, over each chunk while it is still in L1.
    uint64_t run[8] = {};
    for (unsigned c = 0; c < IDENTITY_HASH_BLOCKS; c += IDENTITY_HASH_CHUNK_BLOCKS) {
        uint8_t* chunk = scratch + size_t(c) * BLOCK;
        crypt20(state, nullptr, chunk, CHUNK_BYTES);
        for (unsigned j = 0; j < CHUNK_BYTES; j += BLOCK) {
            for (unsigned w = 0; w < 8; ++w) {
                run[w] ^= load64(chunk + j + 8 * w);
                store64(chunk + j + 8 * w, run[w]);
            }
        }
    }

    alignas(64) uint8_t ks[CHUNK_BYTES];
    unsigned used = IDENTITY_HASH_CHUNK_BLOCKS;
    for (unsigned i = 0; i < IDENTITY_HASH_WORDS; i += 2) {
        // Both words are read now, after every earlier exchange.
        const unsigned a = unsigned(ByteOrder::loadBe64(scratch + 8 * i) & 7);
        const unsigned b = unsigned(ByteOrder::loadBe64(scratch + 8 * (i + 1)) & (IDENTITY_HASH_WORDS - 1));
        uint8_t* word = scratch + 8 * size_t(b);
        const uint64_t t = load64(word);
        store64(word, d[a]);
        d[a] = t;
        if (used == IDENTITY_HASH_CHUNK_BLOCKS) {
            crypt20(state, nullptr, ks, CHUNK_BYTES);
            used = 0;
        }
        const uint8_t* k = ks + used * BLOCK;
        for (unsigned w = 0; w < 8; ++w) d[w] ^= load64(k + 8 * w);
        ++used;
    }
}

const IdentityHashVariant VARIANTS[] = {
    {"portable", portableMemory},
#if defined(__x86_64__)
    {"avx512", identityHashAvx512Memory},
#endif
};

bool runs(const IdentityHashVariant& v) noexcept {
    // The 512-bit one calls the Salsa20 variant of the same file flags.
    if (std::strcmp(v.name, "avx512") == 0) return cpuRunsAvx512Files();
    return v.memory == portableMemory;
}

// Filtered on first use, so that start-up code in other files may already
// call in; afterwards a guard check.
const CpuVariants<IdentityHashVariant, sizeof(VARIANTS) / sizeof(VARIANTS[0])>& supported() noexcept {
    static const auto s = cpuVariants(VARIANTS, runs);
    return s;
}

}  // namespace

const IdentityHashVariant* identityHashVariants(size_t* count) noexcept {
    *count = supported().count;
    return supported().list;
}

// The keystream of one hash is a single continuous Salsa20/20 stream that
// does not depend on the data: blocks 0..32767 fill the scratch area and
// blocks 32768.. encrypt the digest, one block per mixing step. So it is
// produced in bulk and XORed, which is the same as encrypting 64 bytes per
// call. Filling: block j = block j-1 XOR keystream j over a zeroed area, i.e.
// each block is the running XOR of the keystream blocks so far.
void identityHashWith(const IdentityHashVariant& v, const uint8_t publicKey[64],
                      uint8_t digest[64], void* scratch) {
    alignas(64) uint64_t d[8];  // the digest as raw bytes held in words; XOR and swap are bytewise
    SHA512::hash(d, publicKey, 64);
    // Derived from the public key alone, so nothing here needs wiping.
    uint32_t state[16];
    salsa20InitState(state, d, 256, reinterpret_cast<const uint8_t*>(d) + 32);
    v.memory(state, d, static_cast<uint8_t*>(scratch));
    std::memcpy(digest, d, 64);
}

void identityHash(const uint8_t publicKey[64], uint8_t digest[64], void* scratch) {
    identityHashWith(supported().widest(), publicKey, digest, scratch);
}

IdentityHashScratch::IdentityHashScratch() {
    // Mapped, not taken from the heap: a 2 MiB block freed to the heap
    // raises its mapping threshold, and later ones stay resident after use.
    // Aligned to its size and marked for a huge page where the system has
    // them: one fault instead of 512 (measured: a tenth of the set-up time).
    const size_t size = IDENTITY_HASH_MEMORY, span = 2 * size;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (base + size - 1) & ~uintptr_t(size - 1);
    if (aligned > base) munmap(m, aligned - base);
    if (const size_t tail = base + span - (aligned + size)) {
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    }
    p_ = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(p_, size, MADV_HUGEPAGE);  // a hint: without it the pages are small
#endif
}

IdentityHashScratch::~IdentityHashScratch() { munmap(p_, IDENTITY_HASH_MEMORY); }

}  // namespace kv
