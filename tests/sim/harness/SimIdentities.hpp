#ifndef KV_TESTS_SIM_HARNESS_SIMIDENTITIES_HPP
#define KV_TESTS_SIM_HARNESS_SIMIDENTITIES_HPP

#include <cstdint>

#include "core/Identity.hpp"

namespace kv {
namespace sim {

// Identities for simulated nodes, numbered from 0 and the same in every
// process: identity i is generated from a generator seeded with
// (SIM_IDENTITY_POOL_SEED, i), so runs replay exactly whatever the
// scenario seed. Generation is slow (a memory-hard hash per try), so the
// pool is filled once per process, in parallel, and kept. Thread-safe.
constexpr uint64_t SIM_IDENTITY_POOL_SEED = 0x1d3a7c0ffee5eedULL;

// Makes sure identities 0 .. count-1 exist, generating the missing ones on
// all cores.
void preparePoolIdentities(unsigned count);
// Identity i with its private key (prepares it first if needed).
Identity poolIdentity(unsigned index);

}  // namespace sim
}  // namespace kv

#endif
