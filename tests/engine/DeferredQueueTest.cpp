#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tests/engine/NodeEngineTestHost.hpp"
#include "tests/support/HelloForge.hpp"
#include "engine/DeferredQueue.hpp"

namespace kv {
namespace {

using namespace enginetest;
using testsupport::HelloOptions;
using testsupport::helloPacket;

// Engine E (identity 0) receiving HELLOs from P (identity 4), a node it has
// never seen, so each first HELLO costs a validation.
class DeferredQueueTest : public ::testing::Test {
protected:
    void SetUp() override { E.start(identity(0)); }
    const Identity& self() { return identity(0); }
    const Identity& idP() { return identity(4); }
    DeferredQueue& queue() { return *E.ctx().deferredQueue; }

    void deliverHello(uint64_t packetId) {
        HelloOptions o;
        o.packetId = packetId;
        const Packet p = helloPacket(idP(), self(), o);
        E.engine->processWirePacket(T0, atE, atP, p.data(), p.size());
    }
    // Packet IDs of the HELLOs E has answered with an OK to P.
    std::multiset<uint64_t> answeredHellos() {
        uint8_t k[32];
        sharedKey(self(), idP(), k);
        // A multiset keeps duplicates, so a HELLO answered twice shows up as two entries and fails
        // the comparisons below.
        std::multiset<uint64_t> ids;
        for (const Datagram& d : E.takeSent()) {
            Packet p(d.data.data(), unsigned(d.data.size()));
            // The unseal must come before the payload is read. An OK names the opcode it answers
            // at byte 28, and the ID of the answered packet follows at byte 29.
            if (d.remote == atP && p.unseal(k) && p.opcode() == OP_OK && p[28] == OP_HELLO)
                ids.insert(p.at<uint64_t>(29));
        }
        return ids;
    }

    const InetAddress atE = ip("10.0.0.2", 9993);
    const InetAddress atP = ip("10.0.0.7", 40000);
    FakeHost E;
};

TEST_F(DeferredQueueTest, WithoutWorkersAHelloIsAnsweredOnTheReceivingThread) {
    deliverHello(1);
    EXPECT_EQ(answeredHellos(), std::multiset<uint64_t>({1}));
    EXPECT_EQ(queue().pending(), 0u);
}

TEST_F(DeferredQueueTest, WithAWorkerAHelloWaitsForItAndIsDecodedWithoutQueueingAgain) {
    // Stands in for a running worker; the test thread then plays it.
    E.ctx().deferredWorkers.store(1);
    deliverHello(1);
    EXPECT_TRUE(answeredHellos().empty()) << "the receiving thread must not answer";
    EXPECT_EQ(queue().pending(), 1u);

    EXPECT_EQ(queue().processOne(), 1);
    EXPECT_EQ(queue().pending(), 0u) << "a worker's decode must not queue the HELLO again";
    EXPECT_EQ(answeredHellos(), std::multiset<uint64_t>({1}));
}

TEST_F(DeferredQueueTest, TheRingHoldsItsSlotsAndDropsTheNextHello) {
    E.ctx().deferredWorkers.store(1);
    const unsigned offered = DeferredQueue::SLOTS + 1;
    // IDs run from 1 to SLOTS + 1 in order of arrival, so the ID equal to offered belongs to the
    // one HELLO that finds no slot.
    for (unsigned i = 1; i <= offered; ++i) deliverHello(i);
    EXPECT_EQ(queue().pending(), DeferredQueue::SLOTS);

    // Exactly SLOTS calls are made, because one more would wait on an empty ring and hang the
    // test.
    for (unsigned i = 0; i < DeferredQueue::SLOTS; ++i) ASSERT_EQ(queue().processOne(), 1);
    const std::multiset<uint64_t> answered = answeredHellos();
    EXPECT_EQ(answered.size(), DeferredQueue::SLOTS);
    EXPECT_EQ(answered.count(offered), 0u) << "the HELLO past the ring's end is dropped";
    EXPECT_EQ(answered.count(1), 1u);
    EXPECT_EQ(answered.count(DeferredQueue::SLOTS), 1u);
}

TEST_F(DeferredQueueTest, DestructionReleasesWaitingWorkersAndQueuedPackets) {
    // The results start at 0, which is neither the 1 of a handled packet nor the -1 expected here,
    // so a thread that never stored its result is noticed.
    std::atomic<int> results[2] = {{0}, {0}};
    std::thread workers[2];
    {
        DeferredQueue q(E.ctx());
        for (int i = 0; i < 2; ++i) {
            // The handle is taken while q is alive and captured by value. The thread then never
            // touches q itself, which may already be gone when it first runs.
            DeferredQueue::Worker w = q.worker();
            workers[i] = std::thread([w, &results, i]() mutable { results[i] = w.processOne(); });
        }
        // Give both a chance to reach their wait; either way they must leave.
        for (int spin = 0; spin < 50; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The queue is destroyed by now. Had its destructor not released the waiting threads, these
    // joins would never return.
    for (auto& t : workers) t.join();
    EXPECT_EQ(results[0].load(), -1);
    EXPECT_EQ(results[1].load(), -1);

    const Packet p = helloPacket(idP(), self());
    const RefPtr<InboundPacket> held(new InboundPacket(p.data(), p.size(), T0, atE, atP));
    {
        DeferredQueue q(E.ctx());
        ASSERT_TRUE(q.enqueue(held));
        // One reference is held here and one by the ring, since nothing takes the packet out
        // before the queue goes.
        EXPECT_EQ(held->refCount(), 2);
    }
    EXPECT_EQ(held->refCount(), 1) << "a queued packet is released with the queue";
}

TEST_F(DeferredQueueTest, RealWorkersAnswerAndLeaveWhenTheEngineIsDestroyed) {
    std::thread workers[2];
    for (auto& w : workers) w = std::thread([this] { E.engine->runDeferredWorker(); });
    // Polls for up to about five seconds. A HELLO delivered before a worker has registered would
    // be answered on this thread, and the test would pass without using the workers.
    for (int i = 0; i < 5000 && E.ctx().deferredWorkers.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(E.ctx().deferredWorkers.load(), 2);

    deliverHello(7);
    std::multiset<uint64_t> answered;
    for (int i = 0; i < 5000 && answered.empty(); ++i) {
        answered = answeredHellos();
        if (answered.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(answered, std::multiset<uint64_t>({7}));

    // Both workers are waiting again; the engine goes without joining them.
    E.stop();
    // The joins must follow stop, since idle workers leave only when the engine goes.
    for (auto& w : workers) w.join();
}

// Clean-up joins its workers before destroying the engine: stopping must
// release the waiting ones, turn away one that starts late, and leave the
// engine answering HELLOs itself.
TEST_F(DeferredQueueTest, StoppedWorkersReturnWhileTheEngineStillExists) {
    std::atomic<int> returned{0};
    std::thread workers[2];
    for (auto& w : workers) w = std::thread([this, &returned] {
        E.engine->runDeferredWorker();
        ++returned;
    });
    for (int i = 0; i < 5000 && E.ctx().deferredWorkers.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(E.ctx().deferredWorkers.load(), 2);

    E.engine->stopDeferredWorkers();
    for (int i = 0; i < 5000 && returned.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(returned.load(), 2) << "workers still waiting after the stop";
    if (returned.load() < 2) E.stop();  // releases them, so the joins end
    for (auto& w : workers) w.join();
    if (!E.engine) return;

    std::thread late([this] { E.engine->runDeferredWorker(); });
    late.join();  // hangs here if a late worker waits for packets
    deliverHello(9);
    EXPECT_EQ(answeredHellos(), std::multiset<uint64_t>({9}));
}

}  // namespace
}  // namespace kv
