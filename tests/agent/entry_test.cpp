#include <gtest/gtest.h>

#include "tests/support/environment.h"

namespace qv {
namespace {

TEST(DisplayDiagnostic, WithoutASessionBusPrintsConnectErrorAndExitsWithOne) {
    test::TempHome home;
    auto r = test::runCommand({QV_AGENT_BINARY, "test-display"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out.rfind("connect error: ", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(DisplayDiagnostic, FurtherArgumentsAreIgnored) {
    test::TempHome home;
    auto r = test::runCommand({QV_AGENT_BINARY, "test-display", "--verbose", "x"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out.rfind("connect error: ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace qv
