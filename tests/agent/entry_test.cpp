#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/environment.h"

namespace qv {
namespace {

// Without a session bus there is no compositor to ask: one line naming the connect error,
// status 1, whatever follows the command word.
TEST(DisplayDiagnostic, WithoutASessionBusPrintsOneConnectErrorLineAndExitsWithOne) {
    const std::vector<std::vector<std::string>> argumentLists = {
        {"test-display"},
        {"test-display", "--verbose", "x"},
    };
    for (const auto& arguments : argumentLists) {
        std::vector<std::string> argv{QV_AGENT_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SCOPED_TRACE(testing::PrintToString(arguments));
        test::TempHome home;
        auto r = test::runCommand(argv);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out.rfind("connect error: ", 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_TRUE(r.out.ends_with('\n')) << r.out;
    }
}

}  // namespace
}  // namespace qv
