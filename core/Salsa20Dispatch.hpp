#ifndef KV_CORE_SALSA20_DISPATCH_HPP
#define KV_CORE_SALSA20_DISPATCH_HPP

// Internal to the Salsa20 implementation, its tests and benchmarks.
//
// Declarations only, on purpose: an inline function defined here would be
// compiled once per including file, some of them with -mavx2, and the linker
// may keep any one copy, putting AVX2 code on the path of CPUs without it.

#include <cstddef>
#include <cstdint>

namespace kv {

// One pass of a Salsa20 variant over `length` bytes. `state` is the 16-word
// input matrix in standard order (words 8 and 9 are the 64-bit block
// counter), advanced by ceil(length / 64) blocks: the unused tail of the
// last block is discarded. out = in XOR keystream; in may equal out; a null
// in writes the keystream itself.
using Salsa20CryptFn = void (*)(uint32_t* state, const uint8_t* in, uint8_t* out,
                                size_t length);

struct Salsa20Variant {
    const char* name;
    Salsa20CryptFn crypt12;
    Salsa20CryptFn crypt20;
};

// Every variant built into this program that this CPU can run, portable
// first. Never empty.
const Salsa20Variant* salsa20Variants(size_t* count) noexcept;

// The variant picked once, at first use, for this CPU (the widest it runs).
const Salsa20Variant& salsa20Active() noexcept;

// Standard key setup: constants for 32-byte keys when keyBits is 256, for
// 16-byte keys otherwise; 8-byte nonce; block counter 0.
void salsa20InitState(uint32_t* state, const void* key, unsigned keyBits,
                      const void* iv) noexcept;

// The portable variant, for CPUs without the vector ones. Those do single
// blocks themselves, by diagonals in one 128-bit vector each.
void salsa20Portable12(uint32_t* state, const uint8_t* in, uint8_t* out, size_t length);
void salsa20Portable20(uint32_t* state, const uint8_t* in, uint8_t* out, size_t length);

void salsa20Sse2Crypt12(uint32_t* state, const uint8_t* in, uint8_t* out, size_t length);
void salsa20Sse2Crypt20(uint32_t* state, const uint8_t* in, uint8_t* out, size_t length);
void salsa20Avx2Crypt12(uint32_t* state, const uint8_t* in, uint8_t* out, size_t length);
void salsa20Avx2Crypt20(uint32_t* state, const uint8_t* in, uint8_t* out, size_t length);
void salsa20Avx512Crypt12(uint32_t* state, const uint8_t* in, uint8_t* out, size_t length);
void salsa20Avx512Crypt20(uint32_t* state, const uint8_t* in, uint8_t* out, size_t length);

}  // namespace kv

#endif
