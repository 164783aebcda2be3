#include "core/Ed25519.hpp"

#include <cstring>

#include "core/SHA512.hpp"
#include "core/Utils.hpp"

namespace kv {

using namespace fe25519;

namespace {

// ---- Constants --------------------------------------------------------------

const Fe D = {{0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL,
               0x52036cee2b6ffULL}};
const Fe D2 = {{0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL,
                0x2406d9dc56dffULL}};
const Fe SQRTM1 = {{0x61b274a0ea0b0ULL, 0x0d5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL,
                    0x78595a6804c9eULL, 0x2b8324804fc1dULL}};
const Fe BASE_X = {{0x62d608f25d51aULL, 0x412a4b4f6592aULL, 0x75b7171a4b31dULL,
                    0x1ff60527118feULL, 0x216936d3cd6e5ULL}};
const Fe BASE_Y = {{0x6666666666658ULL, 0x4ccccccccccccULL, 0x1999999999999ULL,
                    0x3333333333333ULL, 0x6666666666666ULL}};

// Group order L = 2^252 + 27742317777372353535851937790883648493.
const uint64_t L_WORDS[4] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};
// floor(2^512 / L), for Barrett reduction.
const uint64_t MU_WORDS[5] = {0xed9ce5a30a2c131bULL, 0x2106215d086329a7ULL, 0xffffffffffffffebULL,
                              0xffffffffffffffffULL, 0x000000000000000fULL};

// y coordinates (canonical bytes) of the points of order 1, 2, 4 and 8; with
// either x sign they are all the small-order points.
const uint8_t SMALL_ORDER_Y[5][32] = {
    {0},
    {1},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a}};

// ---- Points -----------------------------------------------------------------
// Extended coordinates: x = X/Z, y = Y/Z, T = XY/Z.

struct P2 {
    Fe x, y, z;
};
struct P3 {
    Fe x, y, z, t;
};
// Completed: x = X/Z, y = Y/T.
struct P1P1 {
    Fe x, y, z, t;
};
// Affine, ready for mixed addition: (y + x, y - x, 2dxy).
struct Precomp {
    Fe yPlusX, yMinusX, xy2d;
};
// Projective, ready for addition: (Y + X, Y - X, Z, 2dT).
struct Cached {
    Fe yPlusX, yMinusX, z, t2d;
};

void identity(P3& p) {
    zero(p.x);
    one(p.y);
    one(p.z);
    zero(p.t);
}

void identity(P2& p) {
    zero(p.x);
    one(p.y);
    one(p.z);
}

void identity(Precomp& p) {
    one(p.yPlusX);
    one(p.yMinusX);
    zero(p.xy2d);
}

void toP2(P2& r, const P1P1& p) {
    mul(r.x, p.x, p.t);
    mul(r.y, p.y, p.z);
    mul(r.z, p.z, p.t);
}

void toP3(P3& r, const P1P1& p) {
    mul(r.x, p.x, p.t);
    mul(r.y, p.y, p.z);
    mul(r.z, p.z, p.t);
    mul(r.t, p.x, p.y);
}

void toCached(Cached& r, const P3& p) {
    add(r.yPlusX, p.y, p.x);
    sub(r.yMinusX, p.y, p.x);
    r.z = p.z;
    mul(r.t2d, p.t, D2);
}

void dbl(P1P1& r, const Fe& x, const Fe& y, const Fe& z) {
    Fe t0;
    sq(r.x, x);
    sq(r.z, y);
    sq(r.t, z);
    add(r.t, r.t, r.t);
    add(r.y, x, y);
    sq(t0, r.y);
    add(r.y, r.z, r.x);
    sub(r.z, r.z, r.x);
    subLazy(r.x, t0, r.y);
    sub(r.t, r.t, r.z);
}

void dbl(P1P1& r, const P2& p) { dbl(r, p.x, p.y, p.z); }
void dbl(P1P1& r, const P3& p) { dbl(r, p.x, p.y, p.z); }

// r = p + q when negate is false, p - q otherwise (as a swap of the roles of
// y + x and y - x and of the signs of the t terms).
void addCached(P1P1& r, const P3& p, const Cached& q, bool negate) {
    Fe a, b, c, d;
    add(a, p.y, p.x);
    subLazy(b, p.y, p.x);
    mul(a, a, negate ? q.yMinusX : q.yPlusX);
    mul(b, b, negate ? q.yPlusX : q.yMinusX);
    mul(c, q.t2d, p.t);
    mul(d, p.z, q.z);
    add(d, d, d);
    subLazy(r.x, a, b);
    add(r.y, a, b);
    if (negate) {
        sub(r.z, d, c);
        add(r.t, d, c);
    } else {
        add(r.z, d, c);
        sub(r.t, d, c);
    }
}

// The same for a precomputed point, whose z is 1.
void addPrecomp(P1P1& r, const P3& p, const Precomp& q, bool negate) {
    Fe a, b, c, d;
    add(a, p.y, p.x);
    subLazy(b, p.y, p.x);
    mul(a, a, negate ? q.yMinusX : q.yPlusX);
    mul(b, b, negate ? q.yPlusX : q.yMinusX);
    mul(c, q.xy2d, p.t);
    add(d, p.z, p.z);
    subLazy(r.x, a, b);
    add(r.y, a, b);
    if (negate) {
        sub(r.z, d, c);
        add(r.t, d, c);
    } else {
        add(r.z, d, c);
        sub(r.t, d, c);
    }
}

void toPrecomp(Precomp& r, const P3& p) {
    Fe zi, x, y;
    invert(zi, p.z);
    mul(x, p.x, zi);
    mul(y, p.y, zi);
    add(r.yPlusX, y, x);
    carry(r.yPlusX);
    sub(r.yMinusX, y, x);
    mul(r.xy2d, x, y);
    mul(r.xy2d, r.xy2d, D2);
}

void encode(uint8_t s[32], const Fe& x, const Fe& y, const Fe& z) {
    Fe zi, ax, ay;
    invert(zi, z);
    mul(ax, x, zi);
    mul(ay, y, zi);
    toBytes(s, ay);
    s[31] ^= static_cast<uint8_t>(isNegative(ax) << 7);
}

// Decodes a point, rejecting values with no x on the curve and the encoding
// of x = 0 with the sign bit set. y must already be known to be below p.
bool decode(P3& p, const uint8_t s[32]) {
    Fe u, v, v3, vxx, check;
    fromBytes(p.y, s);
    one(p.z);
    sq(u, p.y);
    mul(v, u, D);
    sub(u, u, p.z);  // y^2 - 1
    add(v, v, p.z);  // d y^2 + 1

    // x = u v^3 (u v^7)^((p-5)/8) is a root of u/v when one exists.
    sq(v3, v);
    mul(v3, v3, v);
    sq(p.x, v3);
    mul(p.x, p.x, v);
    mul(p.x, p.x, u);
    pow22523(p.x, p.x);
    mul(p.x, p.x, v3);
    mul(p.x, p.x, u);

    sq(vxx, p.x);
    mul(vxx, vxx, v);
    sub(check, vxx, u);
    if (!isZero(check)) {
        add(check, vxx, u);
        if (!isZero(check)) return false;
        mul(p.x, p.x, SQRTM1);
    }
    const unsigned sign = s[31] >> 7;
    if (isZero(p.x) && sign) return false;
    if (isNegative(p.x) != sign) neg(p.x, p.x);
    mul(p.t, p.x, p.y);
    return true;
}

// ---- Fixed-base tables ------------------------------------------------------

struct Tables {
    // base[j][k] = (k + 1) * 256^j * B, for signed radix-16 signing.
    Precomp base[32][8];
    // odd[k] = (2k + 1) * B, for the sliding window in verification.
    Precomp odd[64];
};

void basePoint(P3& b) {
    b.x = BASE_X;
    b.y = BASE_Y;
    one(b.z);
    mul(b.t, BASE_X, BASE_Y);
}

void buildTables(Tables& t) {
    P3 row, acc, twice;
    P1P1 r;
    Cached c;
    basePoint(row);
    for (int j = 0; j < 32; ++j) {
        toCached(c, row);
        acc = row;
        for (int k = 0; k < 8; ++k) {
            toPrecomp(t.base[j][k], acc);
            addCached(r, acc, c, false);
            toP3(acc, r);
        }
        for (int i = 0; i < 8; ++i) {
            dbl(r, row);
            toP3(row, r);
        }
    }
    basePoint(acc);
    dbl(r, acc);
    toP3(twice, r);
    toCached(c, twice);
    for (int k = 0; k < 64; ++k) {
        toPrecomp(t.odd[k], acc);
        addCached(r, acc, c, false);
        toP3(acc, r);
    }
}

const Tables& tables() {
    static const Tables* t = [] {
        static Tables storage;
        buildTables(storage);
        return &storage;
    }();
    return *t;
}

uint64_t equalMask(uint64_t a, uint64_t b) { return ((a ^ b) - 1) >> 63; }

void cmov(Precomp& t, const Precomp& u, uint64_t bit) {
    fe25519::cmov(t.yPlusX, u.yPlusX, bit);
    fe25519::cmov(t.yMinusX, u.yMinusX, bit);
    fe25519::cmov(t.xy2d, u.xy2d, bit);
}

// t = digit * 256^pos * B for digit in [-8, 8], reading every entry of the row.
void select(Precomp& t, const Precomp row[8], int8_t digit) {
    const uint64_t negative = static_cast<uint8_t>(digit) >> 7;
    const uint64_t magnitude = static_cast<uint8_t>(digit - (((0 - negative) & digit) << 1));
    identity(t);
    for (int k = 0; k < 8; ++k) cmov(t, row[k], equalMask(magnitude, k + 1));
    Precomp minus;
    minus.yPlusX = t.yMinusX;
    minus.yMinusX = t.yPlusX;
    neg(minus.xy2d, t.xy2d);
    cmov(t, minus, negative);
    Utils::wipe(&minus, sizeof(minus));
}

// h = a * B for a below 2^255, constant-time in a.
void scalarMultBase(P3& h, const uint8_t a[32]) {
    const Tables& tab = tables();
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = a[i] & 15;
        e[2 * i + 1] = (a[i] >> 4) & 15;
    }
    // Recode to digits in [-8, 8); the top digit stays at most 8 as a < 2^255.
    int8_t carryDigit = 0;
    for (int i = 0; i < 63; ++i) {
        e[i] += carryDigit;
        carryDigit = static_cast<int8_t>((e[i] + 8) >> 4);
        e[i] -= static_cast<int8_t>(carryDigit * 16);
    }
    e[63] += carryDigit;

    P1P1 r;
    P2 s;
    Precomp t;
    identity(h);
    for (int i = 1; i < 64; i += 2) {
        select(t, tab.base[i / 2], e[i]);
        addPrecomp(r, h, t, false);
        toP3(h, r);
    }
    s.x = h.x;
    s.y = h.y;
    s.z = h.z;
    for (int i = 0; i < 3; ++i) {
        dbl(r, s);
        toP2(s, r);
    }
    dbl(r, s);
    toP3(h, r);
    for (int i = 0; i < 64; i += 2) {
        select(t, tab.base[i / 2], e[i]);
        addPrecomp(r, h, t, false);
        toP3(h, r);
    }
    Utils::wipe(e, sizeof(e));
    Utils::wipe(&r, sizeof(r));
    Utils::wipe(&s, sizeof(s));
    Utils::wipe(&t, sizeof(t));
}

// Signed sliding-window digits: odd values in [-maxDigit, maxDigit] or 0.
// The scalar must be below 2^255 so the final carry stays in range.
void slide(int8_t r[256], const uint8_t a[32], int maxDigit) {
    for (int i = 0; i < 256; ++i) r[i] = 1 & (a[i >> 3] >> (i & 7));
    for (int i = 0; i < 256; ++i) {
        if (!r[i]) continue;
        for (int b = 1; b <= 8 && i + b < 256; ++b) {
            if (!r[i + b]) continue;
            const int bit = r[i + b] << b;
            if (r[i] + bit <= maxDigit) {
                r[i] = static_cast<int8_t>(r[i] + bit);
                r[i + b] = 0;
            } else if (r[i] - bit >= -maxDigit) {
                r[i] = static_cast<int8_t>(r[i] - bit);
                for (int k = i + b; k < 256; ++k) {
                    if (!r[k]) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// r = a * A + b * B, variable-time (public inputs only).
void doubleScalarMultVartime(P2& r, const uint8_t a[32], const P3& A, const uint8_t b[32]) {
    const Tables& tab = tables();
    int8_t aDigits[256], bDigits[256];
    slide(aDigits, a, 15);
    slide(bDigits, b, 127);

    Cached ai[8];  // A, 3A, ..., 15A
    P1P1 t;
    P3 u, a2;
    toCached(ai[0], A);
    dbl(t, A);
    toP3(a2, t);
    for (int i = 1; i < 8; ++i) {
        addCached(t, a2, ai[i - 1], false);
        toP3(u, t);
        toCached(ai[i], u);
    }

    identity(r);
    int i = 255;
    while (i >= 0 && !aDigits[i] && !bDigits[i]) --i;
    for (; i >= 0; --i) {
        dbl(t, r);
        if (aDigits[i] > 0) {
            toP3(u, t);
            addCached(t, u, ai[aDigits[i] / 2], false);
        } else if (aDigits[i] < 0) {
            toP3(u, t);
            addCached(t, u, ai[(-aDigits[i]) / 2], true);
        }
        if (bDigits[i] > 0) {
            toP3(u, t);
            addPrecomp(t, u, tab.odd[bDigits[i] / 2], false);
        } else if (bDigits[i] < 0) {
            toP3(u, t);
            addPrecomp(t, u, tab.odd[(-bDigits[i]) / 2], true);
        }
        toP2(r, t);
    }
}

// ---- Scalars ----------------------------------------------------------------

void loadWords(uint64_t* w, const uint8_t* s, int count) { std::memcpy(w, s, 8 * count); }
void storeWords(uint8_t* s, const uint64_t* w, int count) { std::memcpy(s, w, 8 * count); }

// out[0 .. n+m) = a[0 .. n) * b[0 .. m)
void mulWords(uint64_t* out, const uint64_t* a, int n, const uint64_t* b, int m) {
    for (int i = 0; i < n + m; ++i) out[i] = 0;
    for (int i = 0; i < n; ++i) {
        u128 c = 0;
        for (int j = 0; j < m; ++j) {
            c += (u128)a[i] * b[j] + out[i + j];
            out[i + j] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        out[i + m] = static_cast<uint64_t>(c);
    }
}

// r (5 words, below 2^320) -= L when r >= L, without a branch.
void subtractLIfAbove(uint64_t r[5]) {
    uint64_t t[5];
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        const uint64_t li = i < 4 ? L_WORDS[i] : 0;
        u128 d = (u128)r[i] - li - borrow;
        t[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    const uint64_t keep = 0 - borrow;  // all ones when r < L
    for (int i = 0; i < 5; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
    Utils::wipe(t, sizeof(t));
}

// out = x mod L for a 512-bit x, by Barrett reduction with base 2^64, k = 4:
// the estimate leaves r = x - qL in [0, 3L), so two subtractions finish it.
void barrett(uint64_t out[4], const uint64_t x[8]) {
    uint64_t q2[10], qL[9], r[5];
    mulWords(q2, x + 3, 5, MU_WORDS, 5);
    mulWords(qL, q2 + 5, 5, L_WORDS, 4);
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        u128 d = (u128)x[i] - qL[i] - borrow;
        r[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    subtractLIfAbove(r);
    subtractLIfAbove(r);
    for (int i = 0; i < 4; ++i) out[i] = r[i];
    Utils::wipe(q2, sizeof(q2));
    Utils::wipe(qL, sizeof(qL));
    Utils::wipe(r, sizeof(r));
}

bool scalarIsCanonical(const uint8_t s[32]) {
    uint8_t l[32];
    storeWords(l, L_WORDS, 4);
    for (int i = 31; i >= 0; --i) {
        if (s[i] != l[i]) return s[i] < l[i];
    }
    return false;
}

// Small-order points, in canonical or non-canonical encodings of y, either sign.
bool hasSmallOrder(const uint8_t s[32]) {
    uint8_t y[32];
    Fe f;
    fromBytes(f, s);
    toBytes(y, f);
    for (const auto& candidate : SMALL_ORDER_Y) {
        if (std::memcmp(y, candidate, 32) == 0) return true;
    }
    return false;
}

// y (bit 255 ignored) below p.
bool fieldIsCanonical(const uint8_t s[32]) {
    uint8_t y[32];
    Fe f;
    fromBytes(f, s);
    toBytes(y, f);
    y[31] |= s[31] & 0x80;
    return std::memcmp(y, s, 32) == 0;
}

}  // namespace

void Ed25519::reduceScalar(uint8_t out[32], const uint8_t in[64]) {
    uint64_t x[8], r[4];
    loadWords(x, in, 8);
    barrett(r, x);
    storeWords(out, r, 4);
    Utils::wipe(x, sizeof(x));
    Utils::wipe(r, sizeof(r));
}

void Ed25519::mulAddScalar(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
                           const uint8_t c[32]) {
    uint64_t aw[4], bw[4], cw[4], x[8], r[4];
    loadWords(aw, a, 4);
    loadWords(bw, b, 4);
    loadWords(cw, c, 4);
    mulWords(x, aw, 4, bw, 4);
    // a*b <= 2^512 - 2^257 + 1, so adding c < 2^256 cannot overflow 512 bits.
    u128 carry = 0;
    for (int i = 0; i < 8; ++i) {
        carry += (u128)x[i] + (i < 4 ? cw[i] : 0);
        x[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    barrett(r, x);
    storeWords(out, r, 4);
    Utils::wipe(aw, sizeof(aw));
    Utils::wipe(bw, sizeof(bw));
    Utils::wipe(cw, sizeof(cw));
    Utils::wipe(x, sizeof(x));
    Utils::wipe(r, sizeof(r));
}

void Ed25519::scalarMultBaseYZ(Fe& y, Fe& z, const uint8_t scalar[32]) {
    P3 h;
    scalarMultBase(h, scalar);
    y = h.y;
    z = h.z;
    Utils::wipe(&h, sizeof(h));
}

void Ed25519::publicFromSeed(uint8_t pub[32], const uint8_t seed[32]) {
    uint8_t h[64];
    SHA512::hash(h, seed, 32);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    P3 a;
    scalarMultBase(a, h);
    encode(pub, a.x, a.y, a.z);
    Utils::wipe(h, sizeof(h));
    Utils::wipe(&a, sizeof(a));
}

void Ed25519::sign(uint8_t sig[64], const void* message, size_t length, const uint8_t seed[32],
                   const uint8_t pub[32]) {
    uint8_t h[64], nonce[64], r[32], hram[64], k[32];
    SHA512::hash(h, seed, 32);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;

    SHA512 ctx;
    ctx.update(h + 32, 32);
    ctx.update(message, length);
    ctx.finish(nonce);
    reduceScalar(r, nonce);

    P3 rPoint;
    scalarMultBase(rPoint, r);
    encode(sig, rPoint.x, rPoint.y, rPoint.z);

    ctx.update(sig, 32);
    ctx.update(pub, 32);
    ctx.update(message, length);
    ctx.finish(hram);
    reduceScalar(k, hram);
    mulAddScalar(sig + 32, k, h, r);

    Utils::wipe(h, sizeof(h));
    Utils::wipe(nonce, sizeof(nonce));
    Utils::wipe(r, sizeof(r));
    Utils::wipe(&rPoint, sizeof(rPoint));
}

bool Ed25519::verify(const uint8_t sig[64], const void* message, size_t length,
                     const uint8_t pub[32]) {
    if (!scalarIsCanonical(sig + 32)) return false;
    if (hasSmallOrder(sig)) return false;
    if (!fieldIsCanonical(pub) || hasSmallOrder(pub)) return false;
    P3 a;
    if (!decode(a, pub)) return false;
    neg(a.x, a.x);
    neg(a.t, a.t);

    uint8_t hram[64], k[32];
    SHA512 ctx;
    ctx.update(sig, 32);
    ctx.update(pub, 32);
    ctx.update(message, length);
    ctx.finish(hram);
    reduceScalar(k, hram);

    P2 check;
    doubleScalarMultVartime(check, k, a, sig + 32);
    uint8_t encoded[32];
    encode(encoded, check.x, check.y, check.z);
    uint8_t diff = 0;
    for (int i = 0; i < 32; ++i) diff |= encoded[i] ^ sig[i];
    return diff == 0;
}

}  // namespace kv
