#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ErrorWrapping, ReadsStepColonCauseAndKeepsTheCause) {
    struct Case {
        std::vector<std::string> steps;  // innermost first
        std::string expected;
    };
    const Case cases[] = {
        {{"connection refused"}, "connection refused"},
        {{"connection refused", "connect session bus"}, "connect session bus: connection refused"},
        {{"No such interface", "CreateSession"}, "CreateSession: No such interface"},
        {{"denied", "Start", "newRemoteDesktop"}, "newRemoteDesktop: Start: denied"},
        {{"", "step"}, "step: "},
    };
    for (const auto& c : cases) {
        Error e(c.steps.front());
        for (size_t i = 1; i < c.steps.size(); ++i)
            e = Error::wrap(c.steps[i], e);
        EXPECT_EQ(e.message(), c.expected);
        EXPECT_EQ(e.root().message(), c.steps.front()) << c.expected;
        size_t depth = 0;
        for (const Error* p = &e; p->cause() != nullptr; p = p->cause())
            ++depth;
        EXPECT_EQ(depth, c.steps.size() - 1) << c.expected;
    }
}

TEST(ErrorWrapping, FromErrnoNamesTheCallAndTheSystemText) {
    EXPECT_EQ(Error::fromErrno("open", ENOENT).message(), "open: No such file or directory");
}

TEST(ResultValue, CarriesEitherAValueOrAnError) {
    Result<int> good = 7;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    Result<int> bad = Error("boom");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "boom");
    EXPECT_EQ(errorText(bad), "boom");
    EXPECT_EQ(errorText(good), "<nil>");

    Result<void> fine;
    EXPECT_TRUE(fine.ok());
    Result<void> failed = Error::wrap("listen", Error("address in use"));
    EXPECT_EQ(failed.error().message(), "listen: address in use");
}

}  // namespace
}  // namespace qv
