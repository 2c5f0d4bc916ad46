/*
 * Checks how a Task starts a thread with a stop token, ends on request and is joined, and how
 * startTask runs a body that leaves no handle. The bodies report through atomics and promises held
 * by the test, which are read after a join or a bounded wait. The waits inside the bodies last an
 * hour or have no limit, so a prompt finish can be put down to the stop request.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "tests/support/environment.h"
#include "tests/support/thread_refusal.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Task, AStopRequestEndsAPollingBodyAndJoinWaitsForIt) {
    // Declared before the task, so that they are destroyed after it, once its thread has been
    // joined.
    std::atomic<int> rounds{0};
    std::atomic<bool> returned{false};
    auto task = Task::start([&](const std::stop_token& stop) {
        while (!stop.stop_requested())
            ++rounds;
        returned = true;
    });
    ASSERT_TRUE(task.ok()) << task.error();
    // The body must be polling before the stop is requested; otherwise a thread that saw the
    // request at its first check would pass as well.
    ASSERT_TRUE(test::waitFor([&] { return rounds.load() > 0; }));
    EXPECT_FALSE(returned.load());
    task->requestStop();
    task->join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(task->running());
}

// The wake-up: a body asleep in a wait on its own condition, whose predicate the stop does
// not change, is woken by the stop request alone, long before its timeout.
TEST(Task, AStopRequestWakesEveryKindOfWait) {
    struct Case {
        const char* name;
        std::function<void(const std::stop_token&)> wait;
    };
    std::mutex mu;
    // Nothing notifies this condition. It is the _any variant because the standard's waits that
    // take a stop token exist only there.
    std::condition_variable_any never;
    const Case cases[] = {
        {"waitForStop", [](const std::stop_token& stop) { EXPECT_TRUE(waitForStop(stop, 1h)); }},
        {"condition wait",
         [&](const std::stop_token& stop) {
             // This wait returns the predicate's value. The predicate is false throughout, so only
             // a stop can end the wait, and it ends with false.
             std::unique_lock lock(mu);
             EXPECT_FALSE(never.wait(lock, stop, [] { return false; }));
         }},
        {"timed condition wait",
         [&](const std::stop_token& stop) {
             std::unique_lock lock(mu);
             EXPECT_FALSE(never.wait_for(lock, stop, 1h, [] { return false; }));
         }},
    };
    for (const Case& c : cases) {
        // New for each case, as a promise can be fulfilled only once.
        std::promise<void> waiting, done;
        auto task = Task::start([&](const std::stop_token& stop) {
            waiting.set_value();
            c.wait(stop);
            done.set_value();
        });
        ASSERT_TRUE(task.ok()) << c.name << ": " << task.error();
        waiting.get_future().wait();
        auto finished = done.get_future();
        // Still unfinished after 50 ms, so the body really waits; the pause also lets it fall
        // asleep before the stop arrives.
        EXPECT_EQ(finished.wait_for(50ms), std::future_status::timeout) << c.name;
        task->requestStop();
        EXPECT_EQ(finished.wait_for(10s), std::future_status::ready) << c.name;
    }
}

TEST(Task, WaitForStopReturnsFalseWhenTheTimeoutPasses) {
    std::stop_source never;
    EXPECT_FALSE(waitForStop(never.get_token(), 10ms));
    std::stop_source stopped;
    stopped.request_stop();
    // A stop requested beforehand counts too: the call returns without using up its hour.
    EXPECT_TRUE(waitForStop(stopped.get_token(), 1h));
}

TEST(Task, DestroyingOrReplacingATaskStopsAndJoinsIt) {
    std::atomic<int> ended{0};
    auto body = [&](const std::stop_token& stop) {
        (void)waitForStop(stop, 1h);
        // Counted after the wait, so the number shows how many bodies have run to their end.
        ++ended;
    };
    {
        auto first = Task::start(body);
        ASSERT_TRUE(first.ok()) << first.error();
        Task held = std::move(first).value();
        auto second = Task::start(body);
        ASSERT_TRUE(second.ok()) << second.error();
        // The assignment has to join the first body before it returns, or the count could still be
        // 0; the second body is still waiting, so it is exactly 1.
        held = std::move(second).value();  // the first ends here
        EXPECT_EQ(ended.load(), 1);
    }
    EXPECT_EQ(ended.load(), 2);
}

TEST(Task, ADetachedTaskRunsOnItsOwn) {
    std::promise<int> ran;
    // With no handle to join, the promise is how the test learns that the body ran.
    ASSERT_TRUE(startTask([&] { ran.set_value(7); }).ok());
    auto result = ran.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
}

// While a refusal is in force every start fails as the system's would, with nothing run;
// afterwards starts succeed again.
TEST(Task, ARefusedStartIsAnErrorValue) {
    std::atomic<bool> ran{false};
    // EAGAIN is what thread creation reports when resources run out. Its text comes from the C
    // library, so it is looked up here.
    const std::string reason = std::strerror(EAGAIN);
    {
        test::RefuseThreads refused;
        auto detached = startTask([&] { ran = true; });
        ASSERT_FALSE(detached.ok());
        EXPECT_EQ(detached.error().message(), "start task: " + reason);
        // The second argument takes the place of "start task" at the head of the message.
        auto owned = Task::start([&](const std::stop_token&) { ran = true; }, "start watcher");
        ASSERT_FALSE(owned.ok());
        EXPECT_EQ(owned.error().message(), "start watcher: " + reason);
    }
    EXPECT_FALSE(ran.load());
    auto owned = Task::start([&](const std::stop_token&) { ran = true; });
    ASSERT_TRUE(owned.ok()) << owned.error();
    // Once joined, the body has finished, so `ran` can be read without polling.
    owned->join();
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace qv
