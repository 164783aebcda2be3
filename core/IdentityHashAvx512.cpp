// The identity hash's memory phase with the digest in one 512-bit register:
// the exchange of digest word a is a lane extract and a masked broadcast,
// so no digest word is stored and read back in another width, and the
// running XOR of the fill stays in a register. Built with -mavx512f
// -mavx512vl -mavx512bw -mavx512dq only, the same as the Salsa20 variant it
// calls.

#if defined(__x86_64__)

#include "core/Avx512Intrinsics.hpp"

#include <cstring>

#include "core/IdentityHashDispatch.hpp"
#include "core/Salsa20Dispatch.hpp"


namespace kv {

namespace {

constexpr unsigned BLOCK = 64;
constexpr unsigned CHUNK_BYTES = IDENTITY_HASH_CHUNK_BLOCKS * BLOCK;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

void identityHashAvx512Memory(uint32_t* state, uint64_t* d, uint8_t* scratch) {
    __m512i run = _mm512_setzero_si512();
    for (unsigned c = 0; c < IDENTITY_HASH_BLOCKS; c += IDENTITY_HASH_CHUNK_BLOCKS) {
        uint8_t* chunk = scratch + size_t(c) * BLOCK;
        salsa20Avx512Crypt20(state, nullptr, chunk, CHUNK_BYTES);
        for (unsigned j = 0; j < CHUNK_BYTES; j += BLOCK) {
            run = _mm512_xor_si512(run, _mm512_loadu_si512(chunk + j));
            _mm512_storeu_si512(chunk + j, run);
        }
    }

    alignas(64) uint8_t ks[CHUNK_BYTES];
    __m512i dv = _mm512_loadu_si512(d);
    unsigned used = IDENTITY_HASH_CHUNK_BLOCKS;
    for (unsigned i = 0; i < IDENTITY_HASH_WORDS; i += 2) {
        // Both words are read now, after every earlier exchange.
        const unsigned a = unsigned(__builtin_bswap64(load64(scratch + 8 * i)) & 7);
        const unsigned b =
            unsigned(__builtin_bswap64(load64(scratch + 8 * (i + 1))) & (IDENTITY_HASH_WORDS - 1));
        uint8_t* word = scratch + 8 * size_t(b);
        const uint64_t t = load64(word);
        const __m512i lane = _mm512_permutexvar_epi64(_mm512_set1_epi64(a), dv);
        const uint64_t old = uint64_t(_mm_cvtsi128_si64(_mm512_castsi512_si128(lane)));
        std::memcpy(word, &old, 8);
        dv = _mm512_mask_set1_epi64(dv, __mmask8(1u << a), int64_t(t));
        if (used == IDENTITY_HASH_CHUNK_BLOCKS) {
            salsa20Avx512Crypt20(state, nullptr, ks, CHUNK_BYTES);
            used = 0;
        }
        dv = _mm512_xor_si512(dv, _mm512_load_si512(ks + used * BLOCK));
        ++used;
    }
    _mm512_storeu_si512(d, dv);
}

}  // namespace kv

#endif
