#ifndef KV_CORE_X25519_LADDER_HPP
#define KV_CORE_X25519_LADDER_HPP

// The Montgomery ladder of X25519 over any field element type E whose
// functions (zero, one, fromBytes, toBytes, addSubLazy, subLazy, sq, mul,
// mulSmallAdd, cswap, and invert through sqn) argument-dependent lookup
// finds. Internal to the X25519 files; each instantiates it for its own
// element type, inlined into functions built for its own CPU features.

#include <cstdint>
#include <cstring>

#include "core/Utils.hpp"

namespace kv {
namespace x25519ladder {

// (A - 2) / 4 for the Montgomery curve coefficient A = 486662.
constexpr uint32_t A24 = 121665;

template <typename E>
struct LadderState {
    uint8_t k[32];  // clamped scalar
    E x1, x2, z2, x3, z3;
    E a, aa, b, bb, e, c, d, da, cb, t;
};

// Montgomery ladder over the state's scalar and x1; leaves x2/z2. The swap
// is by masks, so neither branches nor addresses depend on the scalar.
template <typename E>
__attribute__((always_inline)) inline void ladder(LadderState<E>& s) {
    uint64_t swap = 0;
    for (int pos = 254; pos >= 0; --pos) {
        const uint64_t bit = (s.k[pos >> 3] >> (pos & 7)) & 1;
        swap ^= bit;
        cswap(s.x2, s.x3, swap);
        cswap(s.z2, s.z3, swap);
        swap = bit;

        // Every difference feeds a multiplication directly, so none needs a carry.
        addSubLazy(s.a, s.b, s.x2, s.z2);
        addSubLazy(s.c, s.d, s.x3, s.z3);
        sq(s.aa, s.a);
        sq(s.bb, s.b);
        mul(s.da, s.d, s.a);
        mul(s.cb, s.c, s.b);
        subLazy(s.e, s.aa, s.bb);
        addSubLazy(s.x3, s.t, s.da, s.cb);
        sq(s.x3, s.x3);
        sq(s.t, s.t);
        mul(s.z3, s.x1, s.t);
        mul(s.x2, s.aa, s.bb);
        mulSmallAdd(s.t, s.e, A24, s.aa);
        mul(s.z2, s.e, s.t);
    }
    cswap(s.x2, s.x3, swap);
    cswap(s.z2, s.z3, swap);
}

// Sets up the state for point, with the scalar already clamped.
template <typename E>
__attribute__((always_inline)) inline void start(LadderState<E>& s, const uint8_t k[32],
                                                 const uint8_t point[32]) {
    std::memcpy(s.k, k, 32);
    fromBytes(s.x1, point);
    one(s.x2);
    zero(s.z2);
    s.x3 = s.x1;
    one(s.z3);
}

// out = x2 / z2, then wipes the state.
template <typename E>
inline void finish(LadderState<E>& s, uint8_t out[32]) {
    invert(s.z2, s.z2);
    mul(s.x2, s.x2, s.z2);
    toBytes(out, s.x2);
    Utils::wipe(&s, sizeof(s));
}

}  // namespace x25519ladder
}  // namespace kv

#endif
