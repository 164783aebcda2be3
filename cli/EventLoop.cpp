/*
 * Dispatches epoll events to handlers kept in entries_, on the thread that calls run(). watch()
 * gives each registration a generation that travels with the descriptor number in epoll's user
 * data, and run() compares it with the entry before calling the handler. stop() writes to an
 * eventfd that sits in the same epoll set, which ends a wait in progress.
 */
#include "cli/EventLoop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace kv {

namespace {

constexpr int LOOP_EVENTS_PER_WAIT = 64;
// Cannot equal a key() of a watched descriptor: its low half would need descriptor -1.
constexpr uint64_t LOOP_WAKE_KEY = ~0ULL;

// Generation 3 and descriptor 7 give 0x0000000300000007; run() splits the two halves again.
uint64_t key(uint32_t generation, int fd) { return (uint64_t(generation) << 32) | uint32_t(fd); }

long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

EventLoop::EventLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(-1) {
    if (epoll_ < 0) fail("epoll_create1");
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        // A constructor that throws gets no destructor call, so what is open so far is closed
        // here.
        close(epoll_);
        fail("eventfd");
    }
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.u64 = LOOP_WAKE_KEY;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        close(wake_);
        close(epoll_);
        fail("epoll_ctl");
    }
}

EventLoop::~EventLoop() {
    close(wake_);
    close(epoll_);
}

void EventLoop::apply(int fd, Entry& e, uint32_t events) {
    e.events = events;
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = events;
    ev.data.u64 = key(e.generation, fd);
    // Even an empty mask would let epoll report errors and hang-ups, hence the removal. The entry
    // keeps its handler and generation, so aim() can add it back later.
    if (events == 0) {
        if (e.inEpoll) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        e.inEpoll = false;
        return;
    }
    if (epoll_ctl(epoll_, e.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
    e.inEpoll = true;
}

void EventLoop::watch(int fd, uint32_t events, Handler handler) {
    // Drops any earlier registration, so apply() starts with an add and events collected for the
    // old one no longer match.
    forget(fd);
    Entry& e = entries_[fd];
    e.generation = nextGeneration_++;
    e.inEpoll = false;
    e.handler = std::move(handler);
    try {
        apply(fd, e, events);
    } catch (...) {
        entries_.erase(fd);
        throw;
    }
}

void EventLoop::aim(int fd, uint32_t events) {
    auto it = entries_.find(fd);
    if (it == entries_.end() || it->second.events == events) return;
    apply(fd, it->second, events);
}

void EventLoop::forget(int fd) {
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    if (it->second.inEpoll) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    entries_.erase(it);
}

void EventLoop::stop() noexcept {
    // A single write() is all that happens here, which a signal handler may do. The count stays in
    // the eventfd, so a stop() before run() makes that run() return at once.
    const uint64_t one = 1;
    const ssize_t n = write(wake_, &one, sizeof(one));
    (void)n;  // a full counter already wakes the loop
}

void EventLoop::run(const std::function<void()>& tick, int tickMs) {
    struct epoll_event events[LOOP_EVENTS_PER_WAIT];
    long long nextTick = monotonicMs() + tickMs;
    for (;;) {
        // With tickMs 1000 and 300 ms spent in handlers, the wait is at most 700 ms; an overdue
        // tick makes it 0, so ready events are still collected first.
        const long long left = nextTick - monotonicMs();
        const int n = epoll_wait(epoll_, events, LOOP_EVENTS_PER_WAIT, left > 0 ? int(left) : 0);
        if (n < 0 && errno != EINTR) fail("epoll_wait");
        for (int i = 0; i < n; ++i) {
            const uint64_t k = events[i].data.u64;
            if (k == LOOP_WAKE_KEY) {
                uint64_t count;
                const ssize_t r = read(wake_, &count, sizeof(count));
                (void)r;  // emptied so that a later run() waits again
                // Events left in this batch are not lost: epoll is level-triggered and reports
                // them to a later run() if they still hold.
                return;
            }
            const int fd = int(uint32_t(k));
            auto it = entries_.find(fd);
            if (it == entries_.end() || it->second.generation != uint32_t(k >> 32)) continue;
            // A copy: the handler may forget its own descriptor.
            Handler handler = it->second.handler;
            handler(events[i].events);
        }
        if (monotonicMs() >= nextTick) {
            if (tick) tick();
            // Counted from the end of the tick, so a slow one is not followed by a burst of
            // catch-up calls.
            nextTick = monotonicMs() + tickMs;
        }
    }
}

}  // namespace kv
