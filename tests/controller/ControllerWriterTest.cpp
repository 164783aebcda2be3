// A change that outwaits its bound behind a stalled commit: the answer says
// whether it may still apply, and what it says holds.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "controller/ControllerStore.hpp"
#include "controller/ControllerWriter.hpp"
#include "tests/controller/ControllerFixture.hpp"

namespace kv {
namespace controllertest {
namespace {

using ControllerWriterTest = ControllerTest;

TEST_F(ControllerWriterTest, AChangePastItsWaitSaysWhetherItMayStillApplyAndThatHolds) {
    ControllerWriter writer(std::unique_ptr<ControllerStore>(new ControllerStore(dir_ + "/writer.db")));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    writer.setBeforeCommit([&] {
        ++held;
        released.wait();
    });
    std::atomic<int> wroteA{0}, committedA{0}, wroteB{0}, committedB{0};
    // A begins the batch that stalls; B arrives while it does.
    std::future<std::string> a = std::async(std::launch::async, [&] {
        return writer.change([&](ControllerStore&) { ++wroteA; }, [&] { ++committedA; }, 1000);
    });
    for (int i = 0; i < 500 && held == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1, held.load());
    const std::string b = writer.change([&](ControllerStore&) { ++wroteB; }, [&] { ++committedB; }, 100);
    EXPECT_NE(std::string::npos, b.find("nothing was changed")) << b;
    const std::string answerA = a.get();
    EXPECT_NE(std::string::npos, answerA.find("it may still apply")) << answerA;

    release.set_value();
    writer.setBeforeCommit(nullptr);
    EXPECT_EQ("", writer.change([](ControllerStore&) {}, nullptr)) << "the writer did not go on";
    EXPECT_EQ(1, wroteA.load());
    EXPECT_EQ(1, committedA.load()) << "a change that may still apply was lost";
    EXPECT_EQ(0, wroteB.load()) << "a change said to be refused was written";
    EXPECT_EQ(0, committedB.load());
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
