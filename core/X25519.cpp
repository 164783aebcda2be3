#include "core/X25519.hpp"

#include <cstring>

#include "core/Ed25519.hpp"
#include "core/Field25519.hpp"
#include "core/Utils.hpp"

namespace kv {

using namespace fe25519;

namespace {

// (A - 2) / 4 for the Montgomery curve coefficient A = 486662.
constexpr uint32_t A24 = 121665;

struct LadderState {
    uint8_t k[32];
    Fe x1, x2, z2, x3, z3;
    Fe a, aa, b, bb, e, c, d, da, cb, t;
};

// Montgomery ladder over the state's clamped scalar and x1; leaves x2/z2.
__attribute__((always_inline)) inline void ladder(LadderState& s) {
    uint64_t swap = 0;
    for (int pos = 254; pos >= 0; --pos) {
        const uint64_t bit = (s.k[pos >> 3] >> (pos & 7)) & 1;
        swap ^= bit;
        cswap(s.x2, s.x3, swap);
        cswap(s.z2, s.z3, swap);
        swap = bit;

        // Every difference feeds a multiplication directly, so none needs a carry.
        add(s.a, s.x2, s.z2);
        subLazy(s.b, s.x2, s.z2);
        add(s.c, s.x3, s.z3);
        subLazy(s.d, s.x3, s.z3);
        sq(s.aa, s.a);
        sq(s.bb, s.b);
        mul(s.da, s.d, s.a);
        mul(s.cb, s.c, s.b);
        subLazy(s.e, s.aa, s.bb);
        add(s.t, s.da, s.cb);
        sq(s.x3, s.t);
        subLazy(s.t, s.da, s.cb);
        sq(s.t, s.t);
        mul(s.z3, s.x1, s.t);
        mul(s.x2, s.aa, s.bb);
        mulSmall(s.t, s.e, A24);
        add(s.t, s.t, s.aa);
        mul(s.z2, s.e, s.t);
    }
    cswap(s.x2, s.x3, swap);
    cswap(s.z2, s.z3, swap);
}

void ladderGeneric(LadderState& s) { ladder(s); }

// The same code with mulx, which leaves the flags alone and frees registers.
__attribute__((target("bmi2"))) void ladderBmi2(LadderState& s) { ladder(s); }

typedef void (*LadderFn)(LadderState&);

LadderFn pickLadder() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") ? ladderBmi2 : ladderGeneric;
}

}  // namespace

void x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
    LadderState s;
    std::memcpy(s.k, scalar, 32);
    s.k[0] &= 248;
    s.k[31] &= 127;
    s.k[31] |= 64;

    fromBytes(s.x1, point);
    one(s.x2);
    zero(s.z2);
    s.x3 = s.x1;
    one(s.z3);
    static const LadderFn ladderImpl = pickLadder();  // on first use: safe from static initialisers
    ladderImpl(s);

    invert(s.z2, s.z2);
    mul(s.x2, s.x2, s.z2);
    toBytes(out, s.x2);
    Utils::wipe(&s, sizeof(s));
}

void x25519Base(uint8_t out[32], const uint8_t scalar[32]) {
    uint8_t k[32];
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    // u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y) maps the Edwards point onto
    // the Montgomery curve; base point 9 is the image of the Edwards base.
    Fe y, z, num, den;
    Ed25519::scalarMultBaseYZ(y, z, k);
    add(num, z, y);
    sub(den, z, y);
    invert(den, den);
    mul(num, num, den);
    toBytes(out, num);
    Utils::wipe(k, sizeof(k));
    Utils::wipe(&y, sizeof(y));
    Utils::wipe(&z, sizeof(z));
    Utils::wipe(&num, sizeof(num));
    Utils::wipe(&den, sizeof(den));
}

}  // namespace kv
