#include "base/current_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qv {
namespace {

// One connection as its server sees it: its token, and a stop callback that counts its runs
// and notes the thread that ran it, as a server's closes the stream.
struct Served {
    explicit Served(std::stop_token token)
        : token(std::move(token)), onStop(this->token, [this] {
              ++runs;
              ranOn = std::this_thread::get_id();
          }) {}
    const std::stop_token token;
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    std::stop_callback<std::function<void()>> onStop;
};

enum class Step { Install, End, LeaveFirst, LeaveNewest };

TEST(CurrentConnection, EachStepStopsExactlyTheConnectionsItReplacesOrEnds) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<int> runs;      // each installed connection's callback runs, in order
        int current;                // the index of the current one; -1 for none
        std::vector<bool> answers;  // what each End and Leave returned, in order
    };
    const Case cases[] = {
        {"one install is current and runs nothing", {Step::Install}, {0}, 0, {}},
        {"an install stops the one before", {Step::Install, Step::Install}, {1, 0}, 1, {}},
        {"each install stops only the one before it",
         {Step::Install, Step::Install, Step::Install},
         {1, 1, 0},
         2,
         {}},
        {"end stops the current one and leaves none", {Step::Install, Step::End}, {1}, -1, {true}},
        {"end with none current stops nothing", {Step::End}, {}, -1, {false}},
        {"a second end stops nothing more",
         {Step::Install, Step::End, Step::End},
         {1},
         -1,
         {true, false}},
        {"an install after an end is current",
         {Step::Install, Step::End, Step::Install},
         {1, 0},
         1,
         {true}},
        {"leaving as the current one stops nothing, and then end has none",
         {Step::Install, Step::LeaveNewest, Step::End},
         {0},
         -1,
         {true, false}},
        {"leaving as a replaced one changes nothing",
         {Step::Install, Step::Install, Step::LeaveFirst},
         {1, 0},
         1,
         {false}},
        {"leaving as an ended one changes nothing for the next",
         {Step::Install, Step::End, Step::Install, Step::LeaveFirst},
         {1, 0},
         1,
         {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CurrentConnection channel;
        std::vector<std::unique_ptr<Served>> served;
        std::vector<bool> answers;
        for (Step step : c.steps) {
            switch (step) {
                case Step::Install:
                    served.push_back(std::make_unique<Served>(channel.install()));
                    break;
                case Step::End:
                    answers.push_back(channel.end());
                    break;
                case Step::LeaveFirst:
                    answers.push_back(channel.leave(served.front()->token));
                    break;
                case Step::LeaveNewest:
                    answers.push_back(channel.leave(served.back()->token));
                    break;
            }
        }
        // Nothing is waited for: a stop's callbacks have run before install or end returns,
        // on the thread that called it.
        ASSERT_EQ(served.size(), c.runs.size());
        for (size_t i = 0; i < served.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(served[i]->runs.load(), c.runs[i]);
            EXPECT_EQ(served[i]->token.stop_requested(), c.runs[i] > 0);
            EXPECT_EQ(channel.isCurrent(served[i]->token), static_cast<int>(i) == c.current);
            if (c.runs[i] > 0) {
                EXPECT_EQ(served[i]->ranOn, std::this_thread::get_id());
            }
        }
        EXPECT_EQ(answers, c.answers);
    }
}

// A server that registers its callback only after the connection was replaced (the take-over
// came while it was still sending its header) finds it run at once, on its own thread.
TEST(CurrentConnection, ACallbackRegisteredAfterTheStopRunsAtOnce) {
    CurrentConnection channel;
    const std::stop_token first = channel.install();
    const std::stop_token second = channel.install();
    bool closed = false;
    const std::stop_callback late(first, [&] { closed = true; });
    EXPECT_TRUE(closed);
    bool secondClosed = false;
    const std::stop_callback current(second, [&] { secondClosed = true; });
    EXPECT_FALSE(secondClosed) << "the current connection was stopped too";
}

// Many connections taking over at once, as many Macs connecting together: every one but one
// is stopped, the one left is current, and each callback ran once.
TEST(CurrentConnection, ConcurrentInstallsLeaveExactlyOneCurrent) {
    constexpr int kThreads = 8;
    constexpr int kInstallsEach = 200;
    CurrentConnection channel;
    std::vector<std::vector<std::unique_ptr<Served>>> served(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < kInstallsEach; ++i)
                served[t].push_back(std::make_unique<Served>(channel.install()));
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();

    int current = 0;
    int running = 0;
    for (const auto& ofThread : served) {
        for (const auto& connection : ofThread) {
            EXPECT_LE(connection->runs.load(), 1);
            if (channel.isCurrent(connection->token)) {
                ++current;
                EXPECT_EQ(connection->runs.load(), 0);
            }
            if (!connection->token.stop_requested())
                ++running;
        }
    }
    EXPECT_EQ(current, 1);
    EXPECT_EQ(running, 1);
    EXPECT_TRUE(channel.end());
    for (const auto& ofThread : served)
        for (const auto& connection : ofThread)
            EXPECT_EQ(connection->runs.load(), 1);
}

}  // namespace
}  // namespace qv
