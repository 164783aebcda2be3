#ifndef KV_CLI_EVENTLOOP_HPP
#define KV_CLI_EVENTLOOP_HPP

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <unordered_map>

namespace kv {

// A small epoll loop for the front ends that move streams (proxy, port
// forwards): one thread, level-triggered, one handler per descriptor.
//
// Handlers run on the loop's thread and may watch, re-aim or forget any
// descriptor, their own included; an event that was already collected for a
// descriptor forgotten meanwhile is dropped, even when a new descriptor with
// the same number has been watched since. A descriptor watched for no
// events is taken out of epoll, so hang-ups nobody asked for do not spin
// the loop. Not thread-safe, except stop().
class EventLoop {
public:
    using Handler = std::function<void(uint32_t events)>;

    EventLoop();  // throws std::runtime_error when epoll or eventfd fail
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts watching fd for `events` (EPOLLIN, EPOLLOUT); the loop does not
    // own fd. Throws std::runtime_error when epoll refuses it.
    void watch(int fd, uint32_t events, Handler handler);
    // Changes what fd is watched for (0: nothing until changed again).
    void aim(int fd, uint32_t events);
    // Stops watching fd; call before closing it.
    void forget(int fd);
    bool watching(int fd) const { return entries_.count(fd) != 0; }

    // Runs until stop(), calling `tick` about every tickMs milliseconds
    // (for deadlines).
    void run(const std::function<void()>& tick, int tickMs);
    // From any thread or a signal handler: run() returns soon.
    void stop() noexcept;

private:
    struct Entry {
        uint32_t generation;
        uint32_t events;  // what the caller asked for
        bool inEpoll;
        Handler handler;
    };
    void apply(int fd, Entry& e, uint32_t events);

    int epoll_;
    int wake_;  // eventfd written by stop()
    uint32_t nextGeneration_ = 1;
    std::unordered_map<int, Entry> entries_;
};

}  // namespace kv

#endif
