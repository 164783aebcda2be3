/*
 * Supplies repeatable random numbers and the seeds that start them. A run replays only if the same
 * calls come in the same order, because each draw moves the shared state on.
 */
#include "sim/harness/SimRandom.hpp"

#include <cstdlib>
#include <cstring>

namespace kv {
namespace sim {

namespace {

uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

uint64_t mixSeed(uint64_t a, uint64_t b) {
    uint64_t x = a ^ rotl(b, 32) ^ 0x6a09e667f3bcc909ULL;
    splitmix(x);
    return splitmix(x) ^ b;
}

void SimRng::reseed(uint64_t seed) {
    uint64_t x = seed;
    // The four words come from four different counter values through a one-to-one mix, so at most
    // one is zero. An all-zero state would make next() return 0 forever.
    for (uint64_t& w : s_) w = splitmix(x);
}

uint64_t SimRng::next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

uint64_t SimRng::below(uint64_t bound) { return bound ? next() % bound : 0; }

bool SimRng::chance(double p) {
    // The certain cases return without a draw, so they do not shift the later numbers.
    if (p <= 0) return false;
    if (p >= 1) return true;
    return double(next() >> 11) * (1.0 / 9007199254740992.0) < p;
}

void SimRng::fill(void* buf, unsigned len) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    while (len >= 8) {
        const uint64_t v = next();
        std::memcpy(out, &v, 8);
        out += 8;
        len -= 8;
    }
    if (len) {
        const uint64_t v = next();
        // The tail costs a whole draw: 20 bytes take three, and the last four bytes of the third
        // are dropped.
        std::memcpy(out, &v, len);
    }
}

uint64_t scenarioSeed(uint64_t defaultSeed) {
    const char* env = std::getenv("KV_SIM_SEED");
    if (env && *env) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(env, &end, 0);
        // The whole text must be a number; with "12x" the default is used.
        if (end && *end == 0) return v;
    }
    return defaultSeed;
}

}  // namespace sim
}  // namespace kv
