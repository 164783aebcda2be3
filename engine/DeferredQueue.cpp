/*
 * Passes packets from enqueuing threads to workers through a ring of reference-counted slots. A
 * producer fills a slot under the queue lock, then raises a sticky wake-up flag; a worker empties
 * a slot, decodes with no lock held and returns after one packet. Shutdown travels the same way,
 * each leaving worker waking the next.
 */
#include "engine/DeferredQueue.hpp"

#include <pthread.h>

#include "engine/EngineContext.hpp"

namespace kv {

DeferredQueue::State::State(EngineContext& c) : ctx(&c) {
    pthread_cond_init(&signal, nullptr);
    pthread_cond_init(&idle, nullptr);
}

DeferredQueue::State::~State() {
    pthread_cond_destroy(&signal);
    pthread_cond_destroy(&idle);
}

void DeferredQueue::State::wake() {
    Mutex::Lock l(signalLock);
    // The flag outlasts the signal, so a wake-up sent while no worker waits is still seen by the
    // next one.
    wakeUp = true;
    pthread_cond_signal(&signal);
}

DeferredQueue::DeferredQueue(EngineContext& ctx) : state_(new State(ctx)) {}

void DeferredQueue::shutdown() {
    State& s = *state_;
    {
        Mutex::Lock l(s.lock);
        s.shutdown = true;
    }
    s.wake();
}

bool DeferredQueue::isShutDown() const {
    Mutex::Lock l(state_->lock);
    return state_->shutdown;
}

DeferredQueue::~DeferredQueue() {
    shutdown();
    State& s = *state_;
    // Decodes in progress use the engine, which is torn down next.
    Mutex::Lock l(s.lock);
    while (s.decoding > 0) pthread_cond_wait(&s.idle, s.lock.native());
    s.ctx = nullptr;
    // Workers may keep the state alive long after this, so queued packets are released here.
    for (RefPtr<InboundPacket>& slot : s.slots) slot = RefPtr<InboundPacket>();
}

bool DeferredQueue::enqueue(const RefPtr<InboundPacket>& packet) {
    State& s = *state_;
    {
        Mutex::Lock l(s.lock);
        // The indexes only grow; write index 1024 maps to slot 0, which is still taken if packet 0
        // is unread.
        RefPtr<InboundPacket>& slot = s.slots[s.writeIndex % SLOTS];
        // No count is kept: the ring is full when the next slot is taken.
        if (slot || s.shutdown) return false;
        slot = packet;
        ++s.writeIndex;
    }
    s.wake();
    return true;
}

unsigned DeferredQueue::pending() const {
    Mutex::Lock l(state_->lock);
    return unsigned(state_->writeIndex - state_->readIndex);
}

int DeferredQueue::Worker::processOne() {
    State& s = *state_;
    for (;;) {
        RefPtr<InboundPacket> packet;
        EngineContext* ctx = nullptr;
        bool leaving;
        {
            Mutex::Lock l(s.lock);
            leaving = s.shutdown;
            if (!leaving && s.readIndex != s.writeIndex) {
                RefPtr<InboundPacket>& slot = s.slots[s.readIndex % SLOTS];
                packet = slot;
                slot = RefPtr<InboundPacket>();
                ++s.readIndex;
                // Counted under the lock that showed no shutdown, so the destructor either waits
                // for this decode or it never starts.
                ++s.decoding;
                ctx = s.ctx;
            }
        }
        if (leaving) {
            // Passed on, so the next waiting worker wakes and leaves too.
            s.wake();
            return -1;
        }
        if (packet) {
            // A HELLO is always finished with, so the result is not used.
            (void)packet->decode(*ctx, true);
            // Drops this reference before the count falls, while the destructor still waits.
            packet = RefPtr<InboundPacket>();
            Mutex::Lock l(s.lock);
            if (--s.decoding == 0 && s.shutdown) pthread_cond_broadcast(&s.idle);
            return 1;
        }
        Mutex::Lock l(s.signalLock);
        while (!s.wakeUp) pthread_cond_wait(&s.signal, s.signalLock.native());
        // Several enqueues may merge into one wake-up, so the ring is checked again before any
        // further wait.
        s.wakeUp = false;
    }
}

}  // namespace kv
