#ifndef KV_ENGINE_DEFERREDQUEUE_HPP
#define KV_ENGINE_DEFERREDQUEUE_HPP

#include <pthread.h>

#include <cstdint>

#include "core/Mutex.hpp"
#include "core/RefPtr.hpp"
#include "engine/InboundPacket.hpp"

namespace kv {

struct EngineContext;

// HELLOs sealed with SUITE_AUTHENTICATED wait here for a worker, so that
// the identity validation and key agreement of a possibly unknown sender
// run off the receiving thread. One per engine.
//
// Threads: any number of threads may enqueue, any number of workers may
// process at once. The ring, its indexes and the shutdown flag are guarded
// by the queue lock; the wake-up flag by its own signal mutex; the two are
// never held together, and decoding runs with neither held.
//
// Lifetime: the ring and its locks live in a shared state that each worker
// holds through its Worker handle, so a worker still inside processOne when
// the queue is destroyed finds valid memory and returns -1. Destruction
// waits for decodes already running (at most one HELLO per worker), since
// they use the engine the queue belongs to.
class DeferredQueue {
public:
    // Slots of the ring; bounds what an unauthenticated flood can pin.
    static constexpr unsigned SLOTS = 1024;

private:
    // The ring and its signal, shared by the queue and its workers.
    class State : public RefCounted {
    public:
        explicit State(EngineContext& c);
        ~State() override;
        void wake();  // sets the wake-up flag and signals one waiter

        // Guarded by lock: slots, the indexes, shutdown, decoding, ctx
        // (cleared at shutdown once no decode runs).
        Mutex lock;
        RefPtr<InboundPacket> slots[SLOTS];
        uint64_t readIndex = 0;
        uint64_t writeIndex = 0;
        bool shutdown = false;
        unsigned decoding = 0;  // workers decoding a packet right now
        pthread_cond_t idle;    // with lock: decoding fell to 0 during shutdown
        EngineContext* ctx;

        Mutex signalLock;  // guards wakeUp
        bool wakeUp = false;
        pthread_cond_t signal;
    };

public:
    explicit DeferredQueue(EngineContext& ctx);
    // Shuts down (as shutdown()), then waits for decodes in progress;
    // packets still queued are released undecoded.
    ~DeferredQueue();

    // From now on enqueue refuses and every worker, waiting or yet to come,
    // leaves processOne with -1 once its current decode is done, so a host
    // can join its worker threads before destroying the engine. Any thread;
    // calling it again does nothing more.
    void shutdown();
    bool isShutDown() const;
    DeferredQueue(const DeferredQueue&) = delete;
    DeferredQueue& operator=(const DeferredQueue&) = delete;

    // False when the ring is full; the caller then drops the packet.
    bool enqueue(const RefPtr<InboundPacket>& packet);

    // A worker's hold on the queue's state, valid after the queue is gone.
    class Worker {
    public:
        // Blocks until a packet is available or the queue shuts down;
        // 1 after decoding one packet (deferred set), -1 when shutting down.
        int processOne();

    private:
        friend class DeferredQueue;
        explicit Worker(const RefPtr<State>& s) : state_(s) {}
        RefPtr<State> state_;
    };
    // Taken while the queue exists; then usable for as long as wanted.
    Worker worker() const { return Worker(state_); }
    // processOne for a caller that keeps the queue alive meanwhile.
    int processOne() { return worker().processOne(); }

    // Packets waiting; for tests and diagnostics, stale as soon as read.
    unsigned pending() const;

private:
    RefPtr<State> state_;
};

}  // namespace kv

#endif
