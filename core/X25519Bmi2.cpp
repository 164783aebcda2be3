// The X25519 ladder on four 64-bit words with mulx and adcx/adox. Built
// with -mbmi2 -madx; called only where the CPU has both.
#include "core/Field25519.hpp"
#include "core/Field25519Adx.hpp"
#include "core/X25519Dispatch.hpp"
#include "core/X25519Ladder.hpp"

namespace kv {

namespace fe25519adx {
using fe25519::invert;
// Differences here are always fully folded, so the lazy form is the same.
KV_FE64_INLINE void subLazy(Fe64& h, const Fe64& f, const Fe64& g) { sub(h, f, g); }
}  // namespace fe25519adx

void x25519LadderAdx(uint8_t out[32], const uint8_t k[32], const uint8_t point[32]) {
    x25519ladder::LadderState<fe25519adx::Fe64> s;
    x25519ladder::start(s, k, point);
    x25519ladder::ladder(s);
    x25519ladder::finish(s, out);
}

}  // namespace kv
