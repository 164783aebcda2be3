#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Mutex.hpp"
#include "core/RefPtr.hpp"
#include "core/Thread.hpp"

namespace kv {
namespace {

std::atomic<int> destroyed{0};

struct Tracked : RefCounted {
    explicit Tracked(int v = 0) : value(v) {}
    ~Tracked() override { destroyed.fetch_add(1); }
    int value;
};

struct Derived : Tracked {
    explicit Derived(std::atomic<int>* flag) : flag_(flag) {}
    ~Derived() override { flag_->store(1); }
    std::atomic<int>* flag_;
};

class RefPtrTest : public testing::Test {
protected:
    void SetUp() override { destroyed = 0; }
};

TEST_F(RefPtrTest, LastHolderDestroysExactlyOnce) {
    {
        RefPtr<Tracked> a(new Tracked(5));
        EXPECT_EQ(1, a->refCount());
        RefPtr<Tracked> b(a);
        RefPtr<Tracked> c;
        c = b;
        EXPECT_EQ(3, a->refCount());
        EXPECT_TRUE(a == c);
        EXPECT_EQ(5, (*c).value);

        RefPtr<Tracked> moved(std::move(b));
        EXPECT_FALSE(b);
        EXPECT_TRUE(b == nullptr);
        EXPECT_EQ(3, a->refCount());

        RefPtr<Tracked>& alias = a;
        a = alias;  // self-assignment keeps the object alive
        EXPECT_EQ(3, a->refCount());
        RefPtr<Tracked>& aliasC = c;
        c = std::move(aliasC);
        EXPECT_EQ(5, c->value);

        a.zero();
        moved.zero();
        EXPECT_EQ(0, destroyed.load());
        EXPECT_EQ(1, c->refCount());
    }
    EXPECT_EQ(1, destroyed.load());
}

TEST_F(RefPtrTest, ReassignmentReleasesOldObject) {
    RefPtr<Tracked> p(new Tracked(1));
    RefPtr<Tracked> q(new Tracked(2));
    p = q;  // p's object has no other holder
    EXPECT_EQ(1, destroyed.load());
    EXPECT_EQ(2, p->value);
    q = RefPtr<Tracked>(new Tracked(3));
    EXPECT_EQ(1, destroyed.load());
    p = RefPtr<Tracked>();
    EXPECT_EQ(2, destroyed.load());
}

TEST_F(RefPtrTest, CopyingAnObjectDoesNotCopyItsCount) {
    RefPtr<Tracked> original(new Tracked(7));
    RefPtr<Tracked> other(original);
    // A copy of the object is a new object with no holders; if it inherited
    // the count of 2, its only RefPtr would never free it.
    RefPtr<Tracked> copy(new Tracked(*original));
    EXPECT_EQ(1, copy->refCount());
    *copy = *original;  // assignment leaves the counts alone too
    EXPECT_EQ(1, copy->refCount());
    EXPECT_EQ(2, original->refCount());
    copy.zero();
    EXPECT_EQ(1, destroyed.load());
}

TEST_F(RefPtrTest, BasePointerDestroysWholeObject) {
    std::atomic<int> derivedGone{0};
    {
        RefPtr<Derived> d(new Derived(&derivedGone));
        RefPtr<Tracked> base(d);
        EXPECT_TRUE(base == d);
        d.zero();
        EXPECT_EQ(0, derivedGone.load());
    }
    EXPECT_EQ(1, derivedGone.load());
    EXPECT_EQ(1, destroyed.load());
}

// Many threads copy and drop references to one object at once; with a
// non-atomic count some updates get lost and the object is freed early
// (ASan) or never.
TEST_F(RefPtrTest, ConcurrentCopiesKeepCountExact) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20000;
    RefPtr<Tracked> shared(new Tracked(42));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            RefPtr<Tracked> mine(shared);
            while (!go.load()) {
            }
            for (int i = 0; i < ROUNDS; ++i) {
                RefPtr<Tracked> a(mine);
                RefPtr<Tracked> b;
                b = a;
                RefPtr<Tracked> c(std::move(a));
                if (c->value != 42) std::abort();
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, shared->refCount());
    EXPECT_EQ(0, destroyed.load());
    shared.zero();
    EXPECT_EQ(1, destroyed.load());
}

struct Counter {
    Mutex lock;                     // guards value and inside
    long value = 0;
    int inside = 0;
    bool overlapSeen = false;
    static constexpr int ROUNDS = 20000;

    void threadMain() {
        for (int i = 0; i < ROUNDS; ++i) {
            Mutex::Lock l(lock);
            if (++inside != 1) overlapSeen = true;
            long v = value;
            value = v + 1;
            --inside;
        }
    }
};

TEST(ThreadTest, StartedThreadsRunBodyAndJoinWaitsForThem) {
    constexpr int THREADS = 6;
    Counter counter;
    std::vector<Thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.push_back(Thread::start(&counter));
    for (const Thread& t : threads) {
        EXPECT_TRUE(t.isStarted());
        Thread::join(t);
    }
    // Reads after join, without the lock: join orders the workers' writes.
    EXPECT_EQ(long(THREADS) * Counter::ROUNDS, counter.value);
    EXPECT_FALSE(counter.overlapSeen);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
struct Idle {
    void threadMain() {}
};

// Runs in a forked child: caps the address space just above what is in use,
// so a new thread's stack cannot be mapped while small allocations still
// work, and exits 0 only if Thread::start threw the documented error.
[[noreturn]] void startUnderAddressSpaceCap() {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages == 0) _exit(4);
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (2u << 20);
    struct rlimit rl = {cap, cap};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(5);
    Idle idle;
    try {
        Thread t = Thread::start(&idle);
        Thread::join(t);
        _exit(2);
    } catch (const std::runtime_error& e) {
        _exit(std::strcmp(e.what(), "pthread_create() failed, unable to create thread") == 0 ? 0 : 3);
    }
}
#endif

TEST(ThreadDeathTest, StartReportsRefusedThreadWithItsMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes need address space of their own";
#else
    EXPECT_EXIT(startUnderAddressSpaceCap(), testing::ExitedWithCode(0), "");
#endif
}

TEST(ThreadTest, JoiningAnUnstartedHandleReturns) {
    Thread never;
    EXPECT_FALSE(never.isStarted());
    Thread::join(never);
}

// The body runs on another thread: it can block until this one signals.
struct Handshake {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::thread::id ranOn;
    void threadMain() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return released; });
        ranOn = std::this_thread::get_id();
    }
};

TEST(ThreadTest, BodyRunsConcurrentlyOnItsOwnThread) {
    Handshake h;
    Thread t = Thread::start(&h);
    {
        std::lock_guard<std::mutex> l(h.m);
        h.released = true;
    }
    h.cv.notify_one();
    Thread::join(t);
    EXPECT_NE(std::this_thread::get_id(), h.ranOn);
}

TEST(MutexTest, WorksWithStandardLockingHelpers) {
    Mutex m;
    std::condition_variable_any cv;
    bool ready = false;
    Thread t;
    struct Signaller {
        Mutex* m;
        std::condition_variable_any* cv;
        bool* ready;
        void threadMain() {
            {
                Mutex::Lock l(m);
                *ready = true;
            }
            cv->notify_all();
        }
    } s{&m, &cv, &ready};
    {
        std::unique_lock<Mutex> l(m);
        t = Thread::start(&s);
        cv.wait(l, [&] { return ready; });
        EXPECT_TRUE(ready);
    }
    Thread::join(t);
    EXPECT_EQ(0, pthread_mutex_trylock(m.native()));  // released by every path
    m.unlock();
}

}  // namespace
}  // namespace kv
