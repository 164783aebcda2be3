#ifndef KV_ENGINE_ENGINECONTEXT_HPP
#define KV_ENGINE_ENGINECONTEXT_HPP

#include <atomic>
#include <cstdint>
#include <string>

#include "core/Identity.hpp"
#include "core/RandomSource.hpp"
#include "engine/EngineCounters.hpp"

namespace kv {

class NodeEngine;
class PacketRouter;
class MulticastHub;
class RecursionGuard;
class PeerDirectory;
class SurfaceTracker;
class DeferredQueue;
class HelloGate;
class LocalController;

// One per engine, shared by all its components, which reach each other
// only through it. Filled by NodeEngine's constructor; the component
// pointers are set in creation order and stay valid until the engine's
// destructor tears them down in reverse order.
struct EngineContext {
    NodeEngine* engine = nullptr;
    Identity identity;                // always with its private key
    std::string publicIdentityText;   // without the private part
    std::string secretIdentityText;   // with the private part
    std::atomic<LocalController*> localController{nullptr};
    // Where the engine draws every random byte (its generator's seed, a new
    // identity, proof-of-work candidates); set by the constructor, never
    // null after it, owned by whoever constructed the engine.
    RandomSource* random = nullptr;
    // The 4-byte keep-alive datagram's content: meaningless bytes that
    // change per send. Relaxed: only freshness matters, not ordering.
    std::atomic<uint32_t> keepAliveValue{0};

    PacketRouter* router = nullptr;
    MulticastHub* multicastHub = nullptr;
    RecursionGuard* recursionGuard = nullptr;
    PeerDirectory* peerDirectory = nullptr;
    SurfaceTracker* surfaceTracker = nullptr;
    HelloGate* helloGate = nullptr;          // what unknown senders' HELLOs may cost
    DeferredQueue* deferredQueue = nullptr;  // may be null: HELLOs are then decoded in line

    // Threads inside runDeferredWorker. The decoder only needs a hint of
    // whether any worker exists, so relaxed ordering suffices.
    std::atomic<int32_t> deferredWorkers{0};

    EngineCounters counters;
};

}  // namespace kv

#endif
