#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "host/OrderedWorkers.hpp"

namespace kv {
namespace {

// One piece of input: which peer sent it, its number among that peer's,
// and how the fake processing treats it.
struct Piece {
    uint32_t peer;
    uint32_t sequence;
    uint8_t bad;     // processing makes nothing of it (a packet that fails its check)
    uint8_t twice;   // processing makes a frame and a datagram of it
    uint16_t spin;   // work to do, so workers finish out of order
};

struct Recorder {
    std::mutex lock;
    std::vector<Piece> released;  // in release order, one entry per output
    std::vector<WorkOutput::Kind> kinds;
    std::atomic<int> inRelease{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> currentWrong{false};
    std::atomic<unsigned> processed{0};
};

void process(void* arg, WorkItem& item) {
    Recorder& r = *static_cast<Recorder*>(arg);
    if (OrderedWorkers::current() != &item) r.currentWrong = true;
    Piece p;
    std::memcpy(&p, item.input(), sizeof(p));
    volatile uint32_t sink = 0;
    for (unsigned i = 0; i < p.spin * 50u; ++i) sink = sink + i;
    ++r.processed;
    if (p.bad) return;
    item.addFrame(p.peer, 1, 2, 0x800, &p, sizeof(p));
    if (p.twice) item.addDatagram(7, InetAddress(), 0, &p, sizeof(p));
}

void release(void* arg, WorkItem* const* items, size_t count) {
    Recorder& r = *static_cast<Recorder*>(arg);
    if (r.inRelease.fetch_add(1) != 0) r.overlapped = true;
    {
        std::lock_guard<std::mutex> l(r.lock);
        for (size_t i = 0; i < count; ++i) {
            for (const WorkOutput& o : items[i]->outputs()) {
                Piece p;
                std::memcpy(&p, items[i]->outputBytes(o), sizeof(p));
                r.released.push_back(p);
                r.kinds.push_back(o.kind);
            }
        }
    }
    r.inRelease.fetch_sub(1);
}

void submitPiece(OrderedWorkers& pool, const Piece& p) {
    WorkItem* item = pool.claim();
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->outputs().empty());  // a reused item starts clean
    item->setInput(&p, sizeof(p));
    pool.submit();
}

// What must come out: every good piece's outputs, in submission order.
std::vector<Piece> expectedOutputs(const std::vector<Piece>& submitted) {
    std::vector<Piece> out;
    for (const Piece& p : submitted) {
        if (p.bad) continue;
        out.push_back(p);
        if (p.twice) out.push_back(p);
    }
    return out;
}

void expectSame(const std::vector<Piece>& got, const std::vector<Piece>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].peer, want[i].peer) << "at " << i;
        ASSERT_EQ(got[i].sequence, want[i].sequence) << "at " << i;
    }
}

TEST(OrderedWorkersTest, OutputsLeaveInSubmissionOrderWhateverWorkerFinishesFirst) {
    // More pieces than the ring holds, so the producer also waits for room;
    // batches are cut at random points, bad pieces sit inside batches.
    const struct {
        unsigned workers;
        unsigned peers;
        unsigned pieces;
        unsigned maxCut;  // longest run submitted between flushes
    } cases[] = {
        {1, 3, 3000, 5},
        {2, 40, 6000, 40},
        {4, 200, 12000, 3},
        {4, 7, 12000, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("workers " + std::to_string(c.workers) + ", peers " + std::to_string(c.peers));
        Recorder r;
        std::vector<Piece> submitted;
        std::mt19937 random(c.workers * 1000 + c.peers);
        std::vector<uint32_t> nextOf(c.peers, 0);
        {
            OrderedWorkers pool(c.workers, &process, &release, &r, "test-work");
            unsigned untilFlush = 1 + random() % c.maxCut;
            for (unsigned i = 0; i < c.pieces; ++i) {
                Piece p{};
                p.peer = random() % c.peers;
                p.sequence = nextOf[p.peer]++;
                p.bad = random() % 5 == 0;
                p.twice = random() % 7 == 0;
                p.spin = uint16_t(random() % 64);
                submitted.push_back(p);
                submitPiece(pool, p);
                if (--untilFlush == 0) {
                    pool.flush();
                    untilFlush = 1 + random() % c.maxCut;
                }
            }
            pool.flush();
            for (unsigned i = 0; i < 2000 && !pool.idle(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(pool.idle());
        }
        EXPECT_FALSE(r.overlapped) << "release ran on two threads at once";
        EXPECT_FALSE(r.currentWrong) << "current() was not the item being processed";
        EXPECT_EQ(r.processed, c.pieces);
        std::lock_guard<std::mutex> l(r.lock);
        expectSame(r.released, expectedOutputs(submitted));
        for (size_t i = 0, at = 0; i < submitted.size(); ++i) {
            if (submitted[i].bad) continue;
            EXPECT_EQ(r.kinds[at++], WorkOutput::FRAME);
            if (submitted[i].twice) {
                EXPECT_EQ(r.kinds[at++], WorkOutput::DATAGRAM);
            }
        }
    }
}

TEST(OrderedWorkersTest, StoppingWithWorkInFlightReleasesAllOfItOnceAndRefusesMore) {
    const struct {
        unsigned workers;
        bool flushFirst;  // unflushed work must still be done by stop()
    } cases[] = {{1, false}, {3, true}, {4, false}};
    for (const auto& c : cases) {
        Recorder r;
        std::vector<Piece> submitted;
        auto pool = std::make_unique<OrderedWorkers>(c.workers, &process, &release, &r, "test-stop");
        for (unsigned i = 0; i < 300; ++i) {
            Piece p{};
            p.peer = i % 3;
            p.sequence = i;
            p.bad = i % 11 == 0;
            p.spin = 2000;  // still in flight when stop() comes
            submitted.push_back(p);
            submitPiece(*pool, p);
        }
        if (c.flushFirst) pool->flush();
        pool->stop();
        EXPECT_EQ(pool->claim(), nullptr);
        pool->stop();  // again: nothing more happens
        pool.reset();
        EXPECT_EQ(r.processed, 300u);
        std::lock_guard<std::mutex> l(r.lock);
        expectSame(r.released, expectedOutputs(submitted));
    }
}

TEST(OrderedWorkersTest, AProducerWaitingForRoomIsLetGoByStop) {
    // Release blocks, so the ring fills and the producer waits in claim().
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    } gate;
    auto blockingRelease = [](void* arg, WorkItem* const*, size_t) {
        Gate& g = *static_cast<Gate*>(arg);
        std::unique_lock<std::mutex> l(g.lock);
        g.opened.wait(l, [&] { return g.open; });
    };
    auto nothing = [](void*, WorkItem&) {};
    OrderedWorkers pool(2, nothing, blockingRelease, &gate, "test-room");
    std::atomic<unsigned> claimed{0};
    std::atomic<bool> refused{false};
    std::thread producer([&] {
        for (unsigned i = 0; i < OrderedWorkers::RING + 10; ++i) {
            WorkItem* item = pool.claim();
            if (!item) {
                refused = true;
                return;
            }
            ++claimed;
            pool.submit();
        }
    });
    for (unsigned i = 0; i < 2000 && claimed < OrderedWorkers::RING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(claimed, OrderedWorkers::RING) << "the producer went past a full ring";
    std::thread stopper([&] { pool.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> l(gate.lock);
        gate.open = true;
    }
    gate.opened.notify_all();
    stopper.join();
    producer.join();
    // Let go either with a refusal or, when room came first, by finishing.
    EXPECT_TRUE(refused || claimed == OrderedWorkers::RING + 10);
}

TEST(OrderedWorkersTest, BuffersAreGivenBackAfterAQuietSpellAndCurrentIsOnlySetOnWorkers) {
    Recorder r;
    OrderedWorkers pool(2, &process, &release, &r, "test-quiet", 20);
    std::vector<uint8_t> big(4000, 1);
    for (unsigned i = 0; i < 40; ++i) {
        WorkItem* item = pool.claim();
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(OrderedWorkers::current(), nullptr);
        Piece p{};
        p.sequence = i;
        std::memcpy(big.data(), &p, sizeof(p));
        item->setInput(big.data(), unsigned(big.size()));
        pool.submit();
    }
    // Eight still wait for a flush, so nothing can be given back yet.
    EXPECT_GE(pool.heldBytes(), 40 * big.size());
    pool.flush();
    size_t held = 1;
    for (unsigned i = 0; i < 400 && held; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = pool.heldBytes();
    }
    EXPECT_EQ(held, 0u);
    EXPECT_TRUE(pool.idle());
    // The next burst grows them again and still works.
    Piece p{};
    p.sequence = 99;
    submitPiece(pool, p);
    pool.stop();
    std::lock_guard<std::mutex> l(r.lock);
    ASSERT_EQ(r.released.size(), 41u);
    EXPECT_EQ(r.released.back().sequence, 99u);
}

}  // namespace
}  // namespace kv
