#ifndef KV_ENGINE_ENGINECOUNTERS_HPP
#define KV_ENGINE_ENGINECOUNTERS_HPP

#include <atomic>
#include <cstdint>

#include "core/TrafficCounters.hpp"
#include "engine/EngineTypes.hpp"

namespace kv {

// The engine's node-wide counters, bumped with countUp from every engine
// thread and copied out by NodeEngine::queryCounters. Each atomic guards
// only itself.
struct EngineCounters {
    std::atomic<uint64_t> drops[ENGINE_DROP_REASON_COUNT] = {};
    std::atomic<uint64_t> relayedPackets{0};
    std::atomic<uint64_t> helloValidationsSpent{0};
    std::atomic<uint64_t> helloValidationsRefused{0};

    void noteDrop(EngineDropReason reason) noexcept { countUp(drops[reason]); }
};

}  // namespace kv

#endif
