#ifndef KV_CORE_POLY1305_DISPATCH_HPP
#define KV_CORE_POLY1305_DISPATCH_HPP

// Internal to the Poly1305 implementation, its tests and benchmarks.
// Declarations only, for the reason given in Salsa20Dispatch.hpp: an inline
// function here could be kept from a file built with wider -m flags.

#include <cstddef>
#include <cstdint>

namespace kv {

// Runs the accumulator over whole 16-byte blocks (each with bit 128 set)
// from the front of m, as many as the variant takes at once, and returns
// the number of bytes consumed (a multiple of 16, possibly 0). h is the
// accumulator in radix 2^64 (h[2] at most 4 on entry and on return, as the
// portable code keeps it); r is the clamped key half as two words.
using Poly1305BlocksFn = size_t (*)(uint64_t* h, const uint64_t* r, const uint8_t* m,
                                    size_t length);

struct Poly1305Variant {
    const char* name;
    Poly1305BlocksFn blocks;  // null for the portable variant
    // Messages shorter than this stay on the portable code, which is faster
    // there (the vector code first raises r to its lane powers).
    size_t minLength;
};

// Every variant built into this program that this CPU can run, portable
// first, widest last. Never empty.
const Poly1305Variant* poly1305Variants(size_t* count) noexcept;
const Poly1305Variant& poly1305Active() noexcept;

// Poly1305::compute through the given variant, for tests and benchmarks.
void poly1305Compute(const Poly1305Variant& v, uint8_t* tag, const uint8_t* m, size_t length,
                     const uint8_t* key) noexcept;

size_t poly1305IfmaBlocks(uint64_t* h, const uint64_t* r, const uint8_t* m, size_t length);
size_t poly1305Avx2Blocks(uint64_t* h, const uint64_t* r, const uint8_t* m, size_t length);

}  // namespace kv

#endif
