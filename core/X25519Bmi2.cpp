// X25519 on four 64-bit words with mulx and adcx/adox: the whole ladder,
// the division that ends the others, and the field operations for tests.
// Built with -mbmi2 -madx; called only where the CPU has both.
#include "core/Field25519.hpp"
#include "core/Field25519Adx.hpp"
#include "core/X25519Dispatch.hpp"
#include "core/X25519Ladder.hpp"

namespace kv {

namespace fe25519adx {
using fe25519::invert;
// Differences here are always fully folded, so the lazy form is the same.
KV_FE64_INLINE void subLazy(Fe64& h, const Fe64& f, const Fe64& g) { sub(h, f, g); }
KV_FE64_INLINE void addSubLazy(Fe64& s, Fe64& d, const Fe64& f, const Fe64& g) { addSub(s, d, f, g); }
}  // namespace fe25519adx

void x25519LadderAdx(uint8_t out[32], const uint8_t k[32], const uint8_t point[32]) {
    x25519ladder::LadderState<fe25519adx::Fe64> s;
    x25519ladder::start(s, k, point);
    x25519ladder::ladder(s);
    x25519ladder::finish(s, out);
}

void x25519QuotientAdx(uint8_t out[32], const uint8_t x[32], const uint8_t z[32]) {
    fe25519adx::Fe64 fx, fz;
    fe25519adx::fromBytes(fx, x);
    fe25519adx::fromBytes(fz, z);
    fe25519::invert(fz, fz);
    fe25519adx::mul(fx, fx, fz);
    fe25519adx::toBytes(out, fx);
    Utils::wipe(&fx, sizeof(fx));
    Utils::wipe(&fz, sizeof(fz));
}

namespace {

using fe25519adx::Fe64;

Fe64 load(const uint64_t w[4]) { return Fe64{{w[0], w[1], w[2], w[3]}}; }

template <void (*Op)(Fe64&, const Fe64&, const Fe64&)>
void binary(uint64_t h[4], const uint64_t f[4], const uint64_t g[4]) {
    Fe64 r;
    Op(r, load(f), load(g));
    std::memcpy(h, r.v, 32);
}

void square(uint64_t h[4], const uint64_t f[4]) {
    Fe64 r;
    fe25519adx::sq(r, load(f));
    std::memcpy(h, r.v, 32);
}

void sumAndDifference(uint64_t sum[4], uint64_t difference[4], const uint64_t f[4],
                      const uint64_t g[4]) {
    Fe64 s, d;
    fe25519adx::addSub(s, d, load(f), load(g));
    std::memcpy(sum, s.v, 32);
    std::memcpy(difference, d.v, 32);
}

void mulA24Add(uint64_t h[4], const uint64_t f[4], const uint64_t g[4]) {
    Fe64 r;
    fe25519adx::mulSmallAdd(r, load(f), x25519ladder::A24, load(g));
    std::memcpy(h, r.v, 32);
}

void encode(uint8_t s[32], const uint64_t f[4]) { fe25519adx::toBytes(s, load(f)); }

}  // namespace

const X25519AdxFieldOps& x25519AdxFieldOps() noexcept {
    static const X25519AdxFieldOps ops = {binary<fe25519adx::mul>, square, binary<fe25519adx::add>,
                                          binary<fe25519adx::sub>,
                                          sumAndDifference, mulA24Add, encode};
    return ops;
}

}  // namespace kv
