#include "base/deadline.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A poll loop ends when poll times out, so a wait given by msLeft must never end before the
// deadline: with a part of a millisecond left, a timeout rounded down would end it early.
TEST(MsLeft, APollGivenItsTimeoutNeverWakesBeforeTheDeadline) {
    for (auto ahead : {100us, 500us, 900us, 1500us, 2300us}) {
        const auto deadline = Clock::now() + ahead;
        ASSERT_EQ(::poll(nullptr, 0, msLeft(deadline)), 0);
        EXPECT_GE(Clock::now(), deadline) << "woke early with " << ahead.count() << " us ahead";
    }
}

TEST(MsLeft, IsAPollTimeoutForEveryDeadline) {
    struct Case {
        const char* what;
        std::optional<Clock::time_point> deadline;
        bool (*expected)(int);
    };
    const Case cases[] = {
        {"no deadline waits without end", std::nullopt, [](int ms) { return ms == -1; }},
        {"a passed deadline does not wait", Clock::now() - 1s, [](int ms) { return ms == 0; }},
        // 25 days are more milliseconds than an int holds: cut, they would wrap to a
        // negative timeout, which poll takes as no deadline at all.
        {"a deadline beyond an int still ends", Clock::now() + std::chrono::hours(24 * 25),
         [](int ms) { return ms > 0; }},
        {"seconds ahead wait about that long", Clock::now() + 3s,
         [](int ms) { return ms > 2000 && ms <= 3000; }},
    };
    for (const Case& c : cases) {
        const int ms = msLeft(c.deadline);
        EXPECT_TRUE(c.expected(ms)) << c.what << ": " << ms;
    }
}

}  // namespace
}  // namespace qv
