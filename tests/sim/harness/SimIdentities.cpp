/*
 * Fills a process-wide pool of identities on demand and hands out copies by index. The pool only
 * grows and identity i depends on i alone, so neither the order of requests nor the number of
 * threads changes a result.
 */
#include "sim/harness/SimIdentities.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/harness/SimRandom.hpp"

namespace kv {
namespace sim {

namespace {

std::mutex poolLock;  // guards pool()
std::vector<Identity>& pool() {
    static std::vector<Identity>* p = new std::vector<Identity>();  // kept to the end of the process
    return *p;
}

}  // namespace

void preparePoolIdentities(unsigned count) {
    std::lock_guard<std::mutex> l(poolLock);
    std::vector<Identity>& p = pool();
    const unsigned have = unsigned(p.size());
    if (have >= count) return;
    std::vector<Identity> fresh(count - have);
    std::atomic<unsigned> next{0};
    auto work = [&] {
        SimRng rng;
        for (;;) {
            const unsigned i = next.fetch_add(1);
            if (i >= fresh.size()) break;
            // Reseeding for each slot makes it irrelevant which worker claims it. With 5
            // identities present and 8 wanted, i = 0..2 gives identities 5, 6 and 7.
            rng.reseed(mixSeed(SIM_IDENTITY_POOL_SEED, have + i));
            fresh[i].generate(rng);
        }
    };
    const unsigned threads =
        std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), unsigned(fresh.size())));
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    for (Identity& id : fresh) p.push_back(std::move(id));
}

Identity poolIdentity(unsigned index) {
    // Must come before the lock below: it takes poolLock itself, and one thread cannot lock a
    // std::mutex twice.
    preparePoolIdentities(index + 1);
    std::lock_guard<std::mutex> l(poolLock);
    return pool()[index];
}

}  // namespace sim
}  // namespace kv
