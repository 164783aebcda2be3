#ifndef KV_CORE_FIELD25519_ADX_HPP
#define KV_CORE_FIELD25519_ADX_HPP

// Arithmetic modulo p = 2^255 - 19 on four 64-bit words, with mulx and the
// two carry chains of adcx/adox. Include only from files built for BMI2 and
// ADX (core/X25519Bmi2.cpp): the inline bodies here must never be the copy
// another file links to.
//
// An element is any 256-bit value v[0] + v[1] 2^64 + ..., taken modulo p:
// every function accepts all of them and returns one of them, so nothing
// between operations needs a carry. 2^256 = 38 (mod p) folds the top back.
// Everything is constant-time: no branch or address depends on a value.
// Outputs may alias inputs (every input is read before the first store),
// except where a function says otherwise.

#include <cstdint>
#include <cstring>

namespace kv {
namespace fe25519adx {

struct Fe64 {
    uint64_t v[4];
};

#define KV_FE64_INLINE inline __attribute__((always_inline))

// Eight product words in r8..r15 become four: r8..r11 += 38 * r12..r15
// leaves a fifth word below 39, and the bits from 255 up come back times
// 19. The sum then stays below 2^255 + 2^13, so no carry leaves r11.
#define KV_FE64_REDUCE_AND_STORE(out)   \
    "movl $38, %%edx\n\t"               \
    "xorl %%eax, %%eax\n\t"             \
    "mulxq %%r12, %%rax, %%r12\n\t"     \
    "adoxq %%rax, %%r8\n\t"             \
    "adcxq %%r12, %%r9\n\t"             \
    "mulxq %%r13, %%rax, %%r13\n\t"     \
    "adoxq %%rax, %%r9\n\t"             \
    "adcxq %%r13, %%r10\n\t"            \
    "mulxq %%r14, %%rax, %%r14\n\t"     \
    "adoxq %%rax, %%r10\n\t"            \
    "adcxq %%r14, %%r11\n\t"            \
    "mulxq %%r15, %%rax, %%r15\n\t"     \
    "adoxq %%rax, %%r11\n\t"            \
    "movl $0, %%eax\n\t"                \
    "adcxq %%rax, %%r15\n\t"            \
    "adoxq %%rax, %%r15\n\t"            \
    "shldq $1, %%r11, %%r15\n\t"        \
    "btrq $63, %%r11\n\t"               \
    "imulq $19, %%r15, %%r15\n\t"       \
    "addq %%r15, %%r8\n\t"              \
    "adcq %%rax, %%r9\n\t"              \
    "adcq %%rax, %%r10\n\t"             \
    "adcq %%rax, %%r11\n\t"             \
    "movq %%r8, 0(" out ")\n\t"         \
    "movq %%r9, 8(" out ")\n\t"         \
    "movq %%r10, 16(" out ")\n\t"       \
    "movq %%r11, 24(" out ")\n\t"

#define KV_FE64_CLOBBERS \
    "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory"

// One row of the schoolbook product: t[i..i+3] += a[i] * b, the low halves
// on the OF chain, the high halves on the CF chain; the new top word t[i+4]
// takes both chains' last carries.
#define KV_FE64_ROW(ai, t0, t1, t2, t3, t4) \
    "movq " ai ", %%rdx\n\t"                \
    "xorl %%eax, %%eax\n\t"                 \
    "mulxq 0(%[b]), %%rax, %%rcx\n\t"       \
    "adoxq %%rax, " t0 "\n\t"               \
    "adcxq %%rcx, " t1 "\n\t"               \
    "mulxq 8(%[b]), %%rax, %%rcx\n\t"       \
    "adoxq %%rax, " t1 "\n\t"               \
    "adcxq %%rcx, " t2 "\n\t"               \
    "mulxq 16(%[b]), %%rax, %%rcx\n\t"      \
    "adoxq %%rax, " t2 "\n\t"               \
    "adcxq %%rcx, " t3 "\n\t"               \
    "mulxq 24(%[b]), %%rax, " t4 "\n\t"     \
    "adoxq %%rax, " t3 "\n\t"               \
    "movl $0, %%eax\n\t"                    \
    "adcxq %%rax, " t4 "\n\t"               \
    "adoxq %%rax, " t4 "\n\t"

// h = f g.
KV_FE64_INLINE void mul(Fe64& h, const Fe64& f, const Fe64& g) {
    __asm__ volatile(
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 0(%[b]), %%r8, %%r9\n\t"
        "mulxq 8(%[b]), %%rax, %%r10\n\t"
        "addq %%rax, %%r9\n\t"
        "mulxq 16(%[b]), %%rax, %%r11\n\t"
        "adcq %%rax, %%r10\n\t"
        "mulxq 24(%[b]), %%rax, %%r12\n\t"
        "adcq %%rax, %%r11\n\t"
        "adcq $0, %%r12\n\t"
        KV_FE64_ROW("8(%[a])", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
        KV_FE64_ROW("16(%[a])", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14")
        KV_FE64_ROW("24(%[a])", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15")
        KV_FE64_REDUCE_AND_STORE("%[h]")
        :
        : [h] "r"(h.v), [a] "r"(f.v), [b] "r"(g.v)
        : KV_FE64_CLOBBERS);
}

// h = f^2: the six cross products once, then doubled on the OF chain while
// the CF chain adds the four squares.
KV_FE64_INLINE void sq(Fe64& h, const Fe64& f) {
    __asm__ volatile(
        "xorl %%r15d, %%r15d\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %%r9, %%r10\n\t"
        "mulxq 16(%[a]), %%rax, %%r11\n\t"
        "adcxq %%rax, %%r10\n\t"
        "mulxq 24(%[a]), %%rax, %%r12\n\t"
        "adcxq %%rax, %%r11\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adoxq %%rax, %%r11\n\t"
        "adcxq %%rcx, %%r12\n\t"
        "mulxq 24(%[a]), %%rax, %%r13\n\t"
        "adoxq %%rax, %%r12\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq 24(%[a]), %%rax, %%r14\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adoxq %%r15, %%r13\n\t"
        "adcxq %%r15, %%r14\n\t"
        "adoxq %%r15, %%r14\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%r8, %%rcx\n\t"
        "xorl %%eax, %%eax\n\t"
        "adoxq %%r9, %%r9\n\t"
        "adcxq %%rcx, %%r9\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adoxq %%r10, %%r10\n\t"
        "adcxq %%rax, %%r10\n\t"
        "adoxq %%r11, %%r11\n\t"
        "adcxq %%rcx, %%r11\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adoxq %%r12, %%r12\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %%r13, %%r13\n\t"
        "adcxq %%rcx, %%r13\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adoxq %%r14, %%r14\n\t"
        "adcxq %%rax, %%r14\n\t"
        "adoxq %%r15, %%r15\n\t"
        "adcxq %%rcx, %%r15\n\t"
        KV_FE64_REDUCE_AND_STORE("%[h]")
        :
        : [h] "r"(h.v), [a] "r"(f.v)
        : KV_FE64_CLOBBERS);
}

// h = f^(2^n), n >= 1.
KV_FE64_INLINE void sqn(Fe64& h, const Fe64& f, int n) {
    sq(h, f);
    while (--n > 0) sq(h, h);
}

// A 256-bit sum or difference in w0..w3 with its carry or borrow c: 38 c
// is added or subtracted, then 38 once more for the wrap that can cause
// (the low word is then far from the edge, so that step stays in one word).
#define KV_FE64_FOLD(op, opc, m, w0, w1, w2, w3, out) \
    "sbbq " m ", " m "\n\t"                          \
    "andq $38, " m "\n\t"                            \
    op " " m ", " w0 "\n\t"                          \
    opc " $0, " w1 "\n\t"                            \
    opc " $0, " w2 "\n\t"                            \
    opc " $0, " w3 "\n\t"                            \
    "sbbq " m ", " m "\n\t"                          \
    "andq $38, " m "\n\t"                            \
    op " " m ", " w0 "\n\t"                          \
    "movq " w0 ", 0(" out ")\n\t"                    \
    "movq " w1 ", 8(" out ")\n\t"                    \
    "movq " w2 ", 16(" out ")\n\t"                   \
    "movq " w3 ", 24(" out ")\n\t"

#define KV_FE64_SUM(op, opc, w0, w1, w2, w3) \
    op " 0(%[b]), " w0 "\n\t"                 \
    opc " 8(%[b]), " w1 "\n\t"                \
    opc " 16(%[b]), " w2 "\n\t"               \
    opc " 24(%[b]), " w3 "\n\t"

#define KV_FE64_LOAD_F                         \
    "movq 0(%[a]), %%r8\n\t"                   \
    "movq 8(%[a]), %%r9\n\t"                   \
    "movq 16(%[a]), %%r10\n\t"                 \
    "movq 24(%[a]), %%r11\n\t"

#define KV_FE64_ADD_TO(out)                                          \
    KV_FE64_SUM("addq", "adcq", "%%r8", "%%r9", "%%r10", "%%r11")   \
    KV_FE64_FOLD("addq", "adcq", "%%rax", "%%r8", "%%r9", "%%r10", "%%r11", out)

#define KV_FE64_SUB_TO(w0, w1, w2, w3, out)            \
    KV_FE64_SUM("subq", "sbbq", w0, w1, w2, w3)       \
    KV_FE64_FOLD("subq", "sbbq", "%%rcx", w0, w1, w2, w3, out)

#define KV_FE64_SHORT_CLOBBERS "rax", "rcx", "r8", "r9", "r10", "r11", "cc", "memory"

// h = f + g.
KV_FE64_INLINE void add(Fe64& h, const Fe64& f, const Fe64& g) {
    __asm__ volatile(
        KV_FE64_LOAD_F
        KV_FE64_ADD_TO("%[h]")
        :
        : [h] "r"(h.v), [a] "r"(f.v), [b] "r"(g.v)
        : KV_FE64_SHORT_CLOBBERS);
}

// h = f - g.
KV_FE64_INLINE void sub(Fe64& h, const Fe64& f, const Fe64& g) {
    __asm__ volatile(
        KV_FE64_LOAD_F
        KV_FE64_SUB_TO("%%r8", "%%r9", "%%r10", "%%r11", "%[h]")
        :
        : [h] "r"(h.v), [a] "r"(f.v), [b] "r"(g.v)
        : KV_FE64_SHORT_CLOBBERS);
}

// s = f + g and d = f - g, sharing the loads; s and d must not alias g.
KV_FE64_INLINE void addSub(Fe64& s, Fe64& d, const Fe64& f, const Fe64& g) {
    __asm__ volatile(
        KV_FE64_LOAD_F
        "movq %%r8, %%r12\n\t"
        "movq %%r9, %%r13\n\t"
        "movq %%r10, %%r14\n\t"
        "movq %%r11, %%r15\n\t"
        KV_FE64_SUB_TO("%%r12", "%%r13", "%%r14", "%%r15", "%[d]")
        KV_FE64_ADD_TO("%[h]")
        :
        : [h] "r"(s.v), [d] "r"(d.v), [a] "r"(f.v), [b] "r"(g.v)
        : KV_FE64_SHORT_CLOBBERS, "r12", "r13", "r14", "r15");
}

// h = f c + g for c below 2^32 (the curve constant 121665): the top word
// of f c stays below 2^32, and 38 times it below 2^38.
KV_FE64_INLINE void mulSmallAdd(Fe64& h, const Fe64& f, uint32_t c, const Fe64& g) {
    __asm__ volatile(
        "movl %k[c], %%edx\n\t"
        "mulxq 0(%[a]), %%r8, %%r9\n\t"
        "mulxq 8(%[a]), %%rax, %%r10\n\t"
        "addq %%rax, %%r9\n\t"
        "mulxq 16(%[a]), %%rax, %%r11\n\t"
        "adcq %%rax, %%r10\n\t"
        "mulxq 24(%[a]), %%rax, %%rcx\n\t"
        "adcq %%rax, %%r11\n\t"
        "adcq $0, %%rcx\n\t"
        "addq 0(%[b]), %%r8\n\t"
        "adcq 8(%[b]), %%r9\n\t"
        "adcq 16(%[b]), %%r10\n\t"
        "adcq 24(%[b]), %%r11\n\t"
        "adcq $0, %%rcx\n\t"
        "imulq $38, %%rcx, %%rcx\n\t"
        "addq %%rcx, %%r8\n\t"
        "adcq $0, %%r9\n\t"
        "adcq $0, %%r10\n\t"
        "adcq $0, %%r11\n\t"
        "sbbq %%rax, %%rax\n\t"
        "andq $38, %%rax\n\t"
        "addq %%rax, %%r8\n\t"
        "movq %%r8, 0(%[h])\n\t"
        "movq %%r9, 8(%[h])\n\t"
        "movq %%r10, 16(%[h])\n\t"
        "movq %%r11, 24(%[h])\n\t"
        :
        : [h] "r"(h.v), [a] "r"(f.v), [b] "r"(g.v), [c] "r"(c)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
}

#undef KV_FE64_REDUCE_AND_STORE
#undef KV_FE64_CLOBBERS
#undef KV_FE64_ROW
#undef KV_FE64_FOLD
#undef KV_FE64_LOAD_F
#undef KV_FE64_SUM
#undef KV_FE64_ADD_TO
#undef KV_FE64_SUB_TO
#undef KV_FE64_SHORT_CLOBBERS

KV_FE64_INLINE void zero(Fe64& h) { h = Fe64{{0, 0, 0, 0}}; }
KV_FE64_INLINE void one(Fe64& h) { h = Fe64{{1, 0, 0, 0}}; }

// Swaps f and g when bit is 1, without a branch. Word by word: the
// operations above store single words, and a vector load across two of
// them would wait for both stores instead of taking them forwarded.
KV_FE64_INLINE void cswap(Fe64& f, Fe64& g, uint64_t bit) {
    uint64_t mask = 0 - bit;
    __asm__("" : "+r"(mask));  // keeps the compiler from vectorising the loop
    for (int i = 0; i < 4; ++i) {
        uint64_t t = mask & (f.v[i] ^ g.v[i]);
        __asm__("" : "+r"(t));
        f.v[i] ^= t;
        g.v[i] ^= t;
    }
}

// Reads 255 bits, as the five-limb code does: bit 255 is ignored and values
// from p to 2^255 - 1 stay unreduced.
KV_FE64_INLINE void fromBytes(Fe64& h, const uint8_t s[32]) {
    std::memcpy(h.v, s, 32);  // little-endian host
    h.v[3] &= 0x7FFFFFFFFFFFFFFFULL;
}

// Canonical 32-byte encoding.
inline void toBytes(uint8_t s[32], const Fe64& f) {
    typedef unsigned __int128 u128;
    // 2^255 = 19: now h < 2^255 + 19.
    uint64_t h[4], t[4];
    u128 acc = u128(f.v[0]) + 19 * (f.v[3] >> 63);
    h[0] = uint64_t(acc);
    acc = u128(f.v[1]) + uint64_t(acc >> 64);
    h[1] = uint64_t(acc);
    acc = u128(f.v[2]) + uint64_t(acc >> 64);
    h[2] = uint64_t(acc);
    h[3] = (f.v[3] & 0x7FFFFFFFFFFFFFFFULL) + uint64_t(acc >> 64);
    // h >= p exactly when h + 19 reaches 2^255; then h - p = (h + 19) - 2^255.
    acc = u128(h[0]) + 19;
    t[0] = uint64_t(acc);
    acc = u128(h[1]) + uint64_t(acc >> 64);
    t[1] = uint64_t(acc);
    acc = u128(h[2]) + uint64_t(acc >> 64);
    t[2] = uint64_t(acc);
    t[3] = h[3] + uint64_t(acc >> 64);
    const uint64_t useT = 0 - (t[3] >> 63);
    t[3] &= 0x7FFFFFFFFFFFFFFFULL;
    for (int i = 0; i < 4; ++i) h[i] ^= useT & (h[i] ^ t[i]);
    std::memcpy(s, h, 32);
}

}  // namespace fe25519adx
}  // namespace kv

#endif
