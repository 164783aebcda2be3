#ifndef KV_TESTS_SIM_HARNESS_EVENTQUEUE_HPP
#define KV_TESTS_SIM_HARNESS_EVENTQUEUE_HPP

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kv {
namespace sim {

// Milliseconds since 1970 at which every simulated run starts: a realistic
// date, so that time arithmetic in the engine sees plausible values.
constexpr uint64_t SIM_EPOCH_MS = 1798761600000ULL;  // 2027-01-01 00:00:00 UTC

// The simulator's one event queue, ordered by (time, sequence): events at
// the same millisecond run in the order they were scheduled, which makes
// every run with the same seed identical. One thread only.
class EventQueue {
public:
    uint64_t now() const { return now_; }

    // Runs fn at `at` (never earlier than now). Returns the sequence number.
    uint64_t at(uint64_t at, std::function<void()> fn) {
        const uint64_t seq = nextSeq_++;
        heap_.push_back(Event{at < now_ ? now_ : at, seq, std::move(fn)});
        std::push_heap(heap_.begin(), heap_.end(), Later());
        return seq;
    }
    uint64_t after(uint64_t delayMs, std::function<void()> fn) { return at(now_ + delayMs, std::move(fn)); }

    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    // Time of the next event; only valid when not empty.
    uint64_t nextTime() const { return heap_.front().time; }
    uint64_t executed() const { return executed_; }

    // Runs the earliest event, advancing the clock to its time. False when
    // there is none.
    bool step() {
        if (heap_.empty()) return false;
        std::pop_heap(heap_.begin(), heap_.end(), Later());
        Event e = std::move(heap_.back());
        heap_.pop_back();
        now_ = e.time;
        ++executed_;
        e.fn();
        return true;
    }
    // Moves the clock forward without running anything (never backwards,
    // never past the next event).
    void advanceTo(uint64_t t) {
        if (!heap_.empty() && heap_.front().time < t) t = heap_.front().time;
        if (t > now_) now_ = t;
    }

private:
    struct Event {
        uint64_t time;
        uint64_t seq;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const {
            return a.time != b.time ? a.time > b.time : a.seq > b.seq;
        }
    };

    uint64_t now_ = SIM_EPOCH_MS;
    uint64_t nextSeq_ = 0;
    uint64_t executed_ = 0;
    std::vector<Event> heap_;
};

}  // namespace sim
}  // namespace kv

#endif
