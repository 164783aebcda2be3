/*
 * Drives a PacketOutputStage through a fake writer that logs each packet with the thread that
 * wrote it, then checks order, completeness and who did the writing. A gate inside the writer can
 * hold the stage's own thread, so packets pile up behind it, while writes on one exempt thread
 * pass through. A packet carries two numbers, a producer and a sequence number, which
 * expectInOrder later replays against one counter per producer. The log, gate and exempt thread
 * are globals, reset by SetUp before each test. Tests that need the whole log call stop() before
 * they read it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/PacketOutputStage.hpp"

namespace kv {
namespace {

// What the stage wrote, in order, and on which thread. The writer is a
// plain function, so the record is shared by the tests (one at a time).
struct Written {
    unsigned producer;
    unsigned sequence;
    std::thread::id thread;
};

// Guards record, gateOpen and ungated, and is the mutex that gateOpened waits with.
std::mutex recordLock;
std::condition_variable gateOpened;
std::vector<Written> record;
bool gateOpen = true;
std::thread::id ungated;  // writes on this thread never wait at the gate

// Holds the lock for the whole batch, so the packets of one call stand side by side in the record.
// Returning count tells the stage that all of them were written.
size_t recordingWriter(const OutputPacket* packets, size_t count) {
    std::unique_lock<std::mutex> l(recordLock);
    // The wait releases recordLock, so setGate and taken still work while the stage's thread is
    // held here. The exempt thread must skip it: a test that writes directly behind a closed gate
    // would otherwise block the very thread that has to open it.
    if (std::this_thread::get_id() != ungated) gateOpened.wait(l, [] { return gateOpen; });
    for (size_t i = 0; i < count; ++i) {
        unsigned fields[2];
        EXPECT_EQ(packets[i].headLength + packets[i].length, sizeof(fields));
        // A queued packet holds head and data together, a direct one apart.
        const uint8_t* head = static_cast<const uint8_t*>(packets[i].head);
        const uint8_t* data = static_cast<const uint8_t*>(packets[i].data);
        // With a head of 4 bytes this fills fields[0] and the next line fills fields[1] from the
        // data. With no head and headLength 0, all 8 bytes come from the data at once.
        std::memcpy(fields, head ? head : data, packets[i].headLength ? packets[i].headLength : sizeof(fields));
        if (head) std::memcpy(reinterpret_cast<uint8_t*>(fields) + packets[i].headLength, data, packets[i].length);
        record.push_back({fields[0], fields[1], std::this_thread::get_id()});
    }
    return count;
}

class PacketOutputStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> l(recordLock);
        record.clear();
        gateOpen = true;
        ungated = std::this_thread::get_id();
    }
    void TearDown() override { setGate(true); }

    // The flag changes under the lock, so a writer between testing it and going to sleep can't
    // miss the change.
    static void setGate(bool open) {
        {
            std::lock_guard<std::mutex> l(recordLock);
            gateOpen = open;
        }
        gateOpened.notify_all();
    }

    // The producer's index in the head, the sequence number in the data,
    // so both halves must arrive.
    static bool offer(PacketOutputStage& stage, unsigned producer, unsigned sequence) {
        // The packet points at this call's own arguments, which die on return, so the stage has to
        // write or copy them before offer() comes back.
        OutputPacket p;
        p.head = &producer;
        p.headLength = sizeof(producer);
        p.data = &sequence;
        p.length = sizeof(sequence);
        return stage.offer(p);
    }

    // Returns a copy, so a test can look through it without the lock while the stage's thread may
    // still be appending.
    static std::vector<Written> taken() {
        std::lock_guard<std::mutex> l(recordLock);
        return record;
    }

    static void expectInOrder(const std::vector<Written>& got, unsigned producers, unsigned each) {
        std::vector<unsigned> next(producers, 0);
        for (const Written& w : got) {
            // Guards the index below; it leaves this helper at once, but not the calling test.
            ASSERT_LT(w.producer, producers);
            EXPECT_EQ(w.sequence, next[w.producer]) << "producer " << w.producer;
            // Resumes from the number seen, so one gap gives one failure: 0, 1, 3, 4 fails at 3
            // and then matches 4. Packets missing at the end are caught by the final loop.
            next[w.producer] = w.sequence + 1;
        }
        for (unsigned p = 0; p < producers; ++p) EXPECT_EQ(next[p], each) << "producer " << p;
    }
};

TEST_F(PacketOutputStageTest, LonePacketIsWrittenByItsProducerAtOnce) {
    PacketOutputStage stage(&recordingWriter, "test-out");
    ASSERT_TRUE(offer(stage, 0, 0));
    // Read without stop(), so the packet must already be in the record when offer() returns.
    const std::vector<Written> got = taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
}

TEST_F(PacketOutputStageTest, BurstLeavesInOrderFromTheStageThread) {
    constexpr unsigned COUNT = 5000;
    PacketOutputStage stage(&recordingWriter, "test-out");
    for (unsigned i = 0; i < COUNT; ++i) ASSERT_TRUE(offer(stage, 0, i));
    stage.stop();
    const std::vector<Written> got = taken();
    expectInOrder(got, 1, COUNT);
    size_t byStage = 0;
    // Which packets the producer still writes itself depends on timing, so the test asks only that
    // the stage's thread wrote some of them.
    for (const Written& w : got) byStage += w.thread != std::this_thread::get_id();
    EXPECT_GT(byStage, 0u);
}

TEST_F(PacketOutputStageTest, PacketAfterAPauseWaitsBehindTheQueuedOnes) {
    PacketOutputStage stage(&recordingWriter, "test-out");
    setGate(false);
    for (unsigned i = 0; i < 10; ++i) ASSERT_TRUE(offer(stage, 0, i));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // no longer a burst
    // This thread is exempt from the gate, so if the stage let this packet go out directly, it
    // would be recorded ahead of those still queued and break the order.
    ASSERT_TRUE(offer(stage, 0, 10));
    setGate(true);
    stage.stop();
    expectInOrder(taken(), 1, 11);
}

TEST_F(PacketOutputStageTest, FullQueueMakesTheProducerWaitAndLosesNothing) {
    constexpr unsigned COUNT = 2000;  // several times what the queue holds
    PacketOutputStage stage(&recordingWriter, "test-out");
    setGate(false);
    std::atomic<unsigned> offered{0};
    std::thread producer([&] {
        {
            std::lock_guard<std::mutex> l(recordLock);
            // Set under the lock because the writer reads it there. With its own writes exempt,
            // the producer can be held up by the full queue but not by the gate.
            ungated = std::this_thread::get_id();  // only the stage's writes wait
        }
        for (unsigned i = 0; i < COUNT; ++i) {
            offer(stage, 0, i);
            // Counts offers that have returned, so it stays below COUNT while the producer is
            // blocked inside one.
            offered.store(i + 1);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(offered.load(), COUNT) << "the producer went on past a full queue";
    // The gate has to open before the join, since the producer is waiting for room that only a
    // released stage thread can make. stop() comes after the join, when no offer is under way.
    setGate(true);
    producer.join();
    stage.stop();
    expectInOrder(taken(), 1, COUNT);
}

TEST_F(PacketOutputStageTest, ABatchOfferedAtOnceKeepsItsOrderPastAFullQueueAndAfterStop) {
    // Batches of several sizes, the largest more than the queue holds, so
    // offerAll waits for room part way; after stop a batch is written by
    // its producer.
    const unsigned sizes[] = {1, 63, 700, 1300};
    unsigned total = 0;
    for (unsigned n : sizes) total += n;
    // Sized once and never grown, since the packets point into it. The sizes add up to 2064, so
    // packet 2063 carries (0, 2063) and the ten kept for after stop() start at packet 2064 with
    // (1, 0).
    std::vector<unsigned> fields(2 * (total + 10));
    std::vector<OutputPacket> packets(total + 10);
    for (unsigned i = 0; i < total + 10; ++i) {
        fields[2 * i] = i < total ? 0 : 1;
        fields[2 * i + 1] = i < total ? i : i - total;
        packets[i].data = &fields[2 * i];
        packets[i].length = 2 * sizeof(unsigned);
    }
    PacketOutputStage stage(&recordingWriter, "test-out");
    unsigned at = 0;
    for (unsigned n : sizes) {
        stage.offerAll(packets.data() + at, n);
        at += n;
    }
    stage.stop();
    setGate(false);  // a write on any thread but this one would now hang
    stage.offerAll(packets.data() + total, 10);
    setGate(true);
    const std::vector<Written> got = taken();
    ASSERT_EQ(got.size(), total + 10);
    for (unsigned i = 0; i < total + 10; ++i) {
        EXPECT_EQ(got[i].producer, i < total ? 0u : 1u) << "at " << i;
        EXPECT_EQ(got[i].sequence, i < total ? i : i - total) << "at " << i;
    }
    EXPECT_EQ(got.back().thread, std::this_thread::get_id());
}

TEST_F(PacketOutputStageTest, StopWritesWhatIsQueuedThenOffersGoDirect) {
    constexpr unsigned COUNT = 100;
    PacketOutputStage stage(&recordingWriter, "test-out");
    setGate(false);
    for (unsigned i = 0; i < COUNT; ++i) ASSERT_TRUE(offer(stage, 0, i));
    // stop() blocks this thread until the queue is written, and the stage's thread is held at the
    // gate, so another thread has to open it.
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        setGate(true);
    });
    stage.stop();
    opener.join();
    expectInOrder(taken(), 1, COUNT);
    setGate(false);  // a write on any thread but this one would now hang
    ASSERT_TRUE(offer(stage, 1, 0));
    EXPECT_EQ(taken().back().producer, 1u);
    setGate(true);
}

TEST_F(PacketOutputStageTest, EveryProducerKeepsItsOwnOrder) {
    constexpr unsigned PRODUCERS = 4, EACH = 3000;
    PacketOutputStage stage(&recordingWriter, "test-out");
    std::vector<std::thread> producers;
    for (unsigned p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&stage, p] {
            // The four producers race freely; the check afterwards looks at each one's own numbers
            // and not at how they interleave.
            for (unsigned i = 0; i < EACH; ++i) offer(stage, p, i);
        });
    for (std::thread& t : producers) t.join();
    stage.stop();
    expectInOrder(taken(), PRODUCERS, EACH);
}

TEST_F(PacketOutputStageTest, QuietStageFreesTheBurstsBuffersAndGrowsThemForTheNext) {
    constexpr unsigned COUNT = 2000;
    PacketOutputStage stage(&recordingWriter, "test-out", 20);
    // Each burst queues behind the closed gate, so slots must hold it.
    for (unsigned burst = 0; burst < 2; ++burst) {
        SCOPED_TRACE(burst);
        setGate(false);
        // The burst number doubles as the producer, which leaves producer 2 to mark the long run
        // at the end.
        for (unsigned i = 0; i < 10; ++i) ASSERT_TRUE(offer(stage, burst, i));
        EXPECT_GT(stage.heldBytes(), 0u);
        setGate(true);
        // Polled, not timed: only that the buffers go, not how soon.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stage.heldBytes() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(stage.heldBytes(), 0u) << "the buffers outlived the quiet";
    }
    for (unsigned i = 0; i < COUNT; ++i) ASSERT_TRUE(offer(stage, 2, i));
    stage.stop();
    std::vector<Written> got = taken();
    std::vector<Written> last;
    // Renumbered to producer 0 because expectInOrder, told of one producer, accepts index 0 alone.
    for (const Written& w : got)
        if (w.producer == 2) last.push_back({0, w.sequence, w.thread});
    expectInOrder(last, 1, COUNT);
}

}  // namespace
}  // namespace kv
