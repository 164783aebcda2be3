/*
 * Paces refreshes by taking them from the controller in batches of limited size. After tookOver(),
 * due() also starts timed passes that have the controller refresh everyone or, in late passes,
 * those unheard since the takeover. waitFrom() tells how long until the next batch or pass, on the
 * same clock as due().
 */
#include "controller/RefreshPacer.hpp"

#include <algorithm>
#include <iterator>

#include "controller/NetworkController.hpp"

namespace kv {

namespace {

constexpr unsigned TAKEOVER_PASSES = unsigned(std::size(TAKEOVER_PASS_TIMES_MS));

}  // namespace

void RefreshPacer::tookOver(uint64_t now) {
    tookOver_ = true;
    takeoverAt_ = now;
    passesDone_ = 0;
}

std::vector<RefreshPacer::Refresh> RefreshPacer::due(uint64_t now) {
    while (tookOver_ && passesDone_ < TAKEOVER_PASSES && now - takeoverAt_ >= TAKEOVER_PASS_TIMES_MS[passesDone_]) {
        if (TAKEOVER_PASS_TIMES_MS[passesDone_] >= TAKEOVER_LATE_PASS_FROM_MS)
            controller_.refreshUnheardSince(takeoverAt_);
        else
            controller_.refreshEveryone();
        ++passesDone_;
    }
    std::vector<Refresh> out;
    if (batchLeft_ && now - lastBatch_ < REFRESH_BATCH_SPACING_MS) return out;
    const auto taken = controller_.takeRefreshes(REFRESH_BATCH_SIZE);
    // A full batch suggests that more are waiting, so only then must the next one keep its
    // distance.
    batchLeft_ = taken.size() == REFRESH_BATCH_SIZE;
    if (taken.empty()) return out;
    lastBatch_ = now;
    const bool hints =
        tookOver_ && now - takeoverAt_ < TAKEOVER_PASS_TIMES_MS[TAKEOVER_PASSES - 1] + TAKEOVER_HINT_WINDOW_MS;
    out.reserve(taken.size());
    for (const auto& r : taken) {
        InetAddress at;
        if (hints) at = InetAddress::fromString(controller_.lastPhysicalOf(r.second, r.first));
        out.push_back(Refresh{r.first, r.second, at});
    }
    return out;
}

uint64_t RefreshPacer::waitFrom(uint64_t now) const {
    uint64_t wait = UINT64_MAX;
    // The min() gives an overdue batch a wait of 0, where the unsigned subtraction would otherwise
    // wrap round.
    if (batchLeft_) wait = REFRESH_BATCH_SPACING_MS - std::min(REFRESH_BATCH_SPACING_MS, now - lastBatch_);
    if (tookOver_ && passesDone_ < TAKEOVER_PASSES) {
        const uint64_t at = takeoverAt_ + TAKEOVER_PASS_TIMES_MS[passesDone_];
        wait = std::min(wait, at > now ? at - now : 0);
    }
    return wait;
}

}  // namespace kv
