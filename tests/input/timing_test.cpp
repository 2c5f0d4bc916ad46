// The mouse-report gap statistics, driven by a clock of the test's own.
#include <gtest/gtest.h>

#include "input/input.h"
#include "input/input_testing.h"
#include "tests/support/captured_log.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TimingTest : public testing::Test {
  protected:
    // `count` reports, each `gap` after the one before.
    void reports(int count, Clock::duration gap) {
        for (int i = 0; i < count; ++i) {
            now += gap;
            stats.tick(now);
        }
    }

    test::CapturedLog logs;
    TimingStats stats;
    Clock::time_point now = Clock::time_point{} + 1000s;
};

TEST_F(TimingTest, FortyNineReportsLogNothing) {
    reports(49, 4ms);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(TimingStatsAccess::reports(stats), 49);
}

TEST_F(TimingTest, EveryFiftiethReportLogsTheGapsSinceTheLastLineOverFortyNine) {
    // Report 1 has no gap; reports 2..49 come 2 ms apart and report 50 after 10.5 ms:
    // 48 × 2 + 10.5 = 106.5 ms over 49 gaps.
    reports(49, 2ms);
    ASSERT_TRUE(logs.lines().empty());
    reports(1, 10500us);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "[TIMING] last 50 mouse reports: avg gap 2.17ms, max gap 10.50ms");

    // Reports 51..100: 50 gaps of 1 ms, still divided by 49; the maximum starts afresh.
    reports(49, 1ms);
    EXPECT_EQ(logs.lines().size(), 1u);
    reports(1, 1ms);
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[1], "[TIMING] last 50 mouse reports: avg gap 1.02ms, max gap 1.00ms");
    EXPECT_EQ(TimingStatsAccess::reports(stats), 100);
}

TEST_F(TimingTest, GapsAreCutToWholeMicroseconds) {
    // 1.005999 ms counts as 1.005 ms, whose largest gap prints as 1.00 (1.005999 would print
    // 1.01); the sum of 49 such gaps over 49 comes to a hair above 1.005.
    reports(50, 1005999ns);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "[TIMING] last 50 mouse reports: avg gap 1.01ms, max gap 1.00ms");
}

}  // namespace
}  // namespace qv
