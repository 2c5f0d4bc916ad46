#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "tests/support/environment.h"

namespace qv {
namespace {

const ProcessOptions kCapture{.captureStdout = true, .extraEnvironment = {}};

TEST(RunProcess, ReportsExitStatusesAndSignals) {
    struct Case {
        std::vector<std::string> argv;
        bool exited;
        int status;
    };
    const Case cases[] = {
        {{"true"}, true, 0},
        {{"false"}, true, 1},
        {{"sh", "-c", "exit 5"}, true, 5},
        {{"sh", "-c", "exit 255"}, true, 255},
        {{"sh", "-c", "kill -TERM $$"}, false, SIGTERM},
    };
    for (const auto& c : cases) {
        auto r = runProcess(c.argv);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->exited, c.exited) << c.argv.back();
        if (c.exited) {
            EXPECT_EQ(r->exitStatus, c.status) << c.argv.back();
        } else {
            EXPECT_EQ(r->signal, c.status) << c.argv.back();
        }
        EXPECT_EQ(r->succeeded(), c.exited && c.status == 0);
    }
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
    // Each argument arrives as one word, with no expansion of any kind.
    auto r = runProcess({"printf", "%s|", "a b", "$HOME", "`id`", "'q'", "*"}, kCapture);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdoutText, "a b|$HOME|`id`|'q'|*|");
}

TEST(RunProcess, StandardInputIsEmptyAndStandardErrorIsDiscarded) {
    auto r = runProcess({"sh", "-c", "cat; echo to-stderr >&2; echo done"}, kCapture);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdoutText, "done\n");
}

TEST(RunProcess, AddsToTheInheritedEnvironment) {
    test::ScopedEnv env;
    env.set("QV_INHERITED", "kept");
    env.set("LC_ALL", "C");
    auto r = runProcess({"sh", "-c", "echo $QV_INHERITED $LC_ALL"},
                        {.captureStdout = true, .extraEnvironment = {"LC_ALL=C.UTF-8"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdoutText, "kept C.UTF-8\n");
}

TEST(RunProcess, AProgramThatCannotStartIsAnError) {
    auto missing = runProcess({"qv-no-such-program-anywhere"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "start qv-no-such-program-anywhere: No such file or directory");

    test::TempHome home;
    auto script = home.path() / "not-executable";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    auto denied = runProcess({script.string()});
    ASSERT_FALSE(denied.ok());
    EXPECT_NE(denied.error().message().find("Permission denied"), std::string::npos);
}

TEST(RunProcess, ChildStartsWithDefaultSignalDispositions) {
    std::signal(SIGPIPE, SIG_IGN);  // as the agent runs
    auto r = runProcess({"grep", "SigIgn", "/proc/self/status"}, kCapture);
    std::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(r.ok()) << r.error();
    // The SIGPIPE bit of the ignored mask must be clear in the child.
    auto mask = std::stoull(r->stdoutText.substr(r->stdoutText.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->stdoutText;
}

TEST(RunProcess, ChildStartsWithTheOpenFileLimitTheProcessStartedWith) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit usual{1024, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);

    raiseOpenFileLimit();
    rlimit raised{};
    getrlimit(RLIMIT_NOFILE, &raised);
    EXPECT_EQ(raised.rlim_cur, saved.rlim_max);

    auto r = runProcess({"grep", "Max open files", "/proc/self/limits"}, kCapture);
    ASSERT_TRUE(r.ok()) << r.error();
    std::istringstream fields(r->stdoutText.substr(r->stdoutText.find("files") + 5));
    unsigned long soft = 0;
    fields >> soft;
    EXPECT_EQ(soft, 1024u) << r->stdoutText;
}

}  // namespace
}  // namespace qv
