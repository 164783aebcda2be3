#ifndef KV_TESTS_CLI_LOOPTHREAD_HPP
#define KV_TESTS_CLI_LOOPTHREAD_HPP

#include <functional>
#include <thread>

#include "cli/EventLoop.hpp"

namespace kv {
namespace test {

// An EventLoop run on a thread of its own from start() until the object
// goes; `tick` runs on that thread every 20 ms. Whatever the loop serves
// must be set up before start() and touched only from the loop after it.
struct LoopThread {
    EventLoop loop;
    std::function<void()> tick;
    std::thread thread;
    void start() {
        thread = std::thread([this] {
            loop.run([this] {
                if (tick) tick();
            },
                     20);
        });
    }
    void join() {
        loop.stop();
        if (thread.joinable()) thread.join();
    }
    ~LoopThread() { join(); }
};

}  // namespace test
}  // namespace kv

#endif
