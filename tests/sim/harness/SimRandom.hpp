#ifndef KV_TESTS_SIM_HARNESS_SIMRANDOM_HPP
#define KV_TESTS_SIM_HARNESS_SIMRANDOM_HPP

#include <cstdint>

#include "core/RandomSource.hpp"

namespace kv {
namespace sim {

// A small deterministic generator (xoshiro256**, seeded through splitmix64).
// Not for secrets: it makes simulated runs repeatable. As a RandomSource
// it is handed to the engines and identity generation; one thread at a time.
class SimRng : public RandomSource {
public:
    explicit SimRng(uint64_t seed = 1) { reseed(seed); }
    void reseed(uint64_t seed);
    uint64_t next();
    // Uniform in [0, bound); bound 0 gives 0.
    uint64_t below(uint64_t bound);
    // True with probability p.
    bool chance(double p);
    void fill(void* buf, unsigned len) override;

private:
    uint64_t s_[4];
};

uint64_t mixSeed(uint64_t a, uint64_t b);

// The seed for a scenario: KV_SIM_SEED from the environment when set
// (decimal or 0x hex), else the given default.
uint64_t scenarioSeed(uint64_t defaultSeed);

}  // namespace sim
}  // namespace kv

#endif
