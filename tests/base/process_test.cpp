/*
 * Runs real programs through runProcess and checks the result: an exit status or signal, captured
 * output, or an error when the program cannot start or misses its deadline. For inherited state, a
 * test first changes its own process (environment, signal disposition, open-file limit) and then
 * has the child print what it received. The tests about killed children look for processes by
 * argument in /proc, so each sleep there has a length of its own that serves as a marker.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/environment.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const ProcessOptions kCapture{.captureStdout = true, .extraEnvironment = {}};

// Whether a running process has `argument` among its arguments.
bool processWithArgument(const std::string& argument) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process directories have all-digit names; entries such as "self" or "meminfo" are passed
        // over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string commandLine = test::readFile(entry.path() / "cmdline");
        // Arguments in cmdline end with a NUL, so the NULs on both sides demand a whole argument.
        // The script "exec sleep 32.25" does not match "32.25", because a space comes before the
        // number; only the sleep itself does. The program's own name has no NUL before it and is
        // not matched either.
        if (commandLine.find('\0' + argument + '\0') != std::string::npos)
            return true;
    }
    return false;
}

TEST(RunProcess, ReportsExitStatusesAndSignals) {
    struct Case {
        std::vector<std::string> argv;
        bool exited;
        int status;
    };
    // `status` is the exit status when `exited` is true and the signal number otherwise. 255 is
    // the largest status that fits the eight bits a parent receives.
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
        // Exit 5 and death by SIGTERM both come back as an ok result, so success is a separate
        // question from having run.
        EXPECT_EQ(r->succeeded(), c.exited && c.status == 0);
    }
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
    // Each argument arrives as one word, with no expansion of any kind.
    auto r = runProcess({"printf", "%s|", "a b", "$HOME", "`id`", "'q'", "*"}, kCapture);
    ASSERT_TRUE(r.ok()) << r.error();
    // printf reuses its format for each remaining argument, so every bar closes one word. Had "a
    // b" been split, the text would begin "a|b|".
    EXPECT_EQ(r->stdoutText, "a b|$HOME|`id`|'q'|*|");
}

TEST(RunProcess, StandardInputIsEmptyAndStandardErrorIsDiscarded) {
    // cat returns at once only because its input is at end of file; with an open terminal or pipe
    // it would wait.
    auto r = runProcess({"sh", "-c", "cat; echo to-stderr >&2; echo done"}, kCapture);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdoutText, "done\n");
}

TEST(RunProcess, AddsToTheInheritedEnvironment) {
    test::ScopedEnv env;
    env.set("QV_INHERITED", "kept");
    // Set here and again in the extra environment, to show that the added entry wins over the
    // inherited one.
    env.set("LC_ALL", "C");
    auto r = runProcess({"sh", "-c", "echo $QV_INHERITED $LC_ALL"},
                        {.captureStdout = true, .extraEnvironment = {"LC_ALL=C.UTF-8"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdoutText, "kept C.UTF-8\n");
}

TEST(RunProcess, AProgramThatCannotStartIsAnError) {
    auto missing = runProcess({"qv-no-such-program-anywhere"});
    // The failed exec must surface as an error of the call, not as an exit status from a child
    // that ran.
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "start qv-no-such-program-anywhere: No such file or directory");

    test::TempHome home;
    auto script = home.path() / "not-executable";
    // A file made by ofstream has no execute permission, which makes the exec fail. The temporary
    // stream closes at the end of this statement, so the script is complete before it is run.
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    auto denied = runProcess({script.string()});
    ASSERT_FALSE(denied.ok());
    EXPECT_NE(denied.error().message().find("Permission denied"), std::string::npos);
}

TEST(RunProcess, ChildStartsWithDefaultSignalDispositions) {
    // An ignored signal stays ignored across exec, unlike one with a handler, so the child is
    // clean only if it is reset on the way. The disposition is put back before any assertion can
    // leave the test.
    std::signal(SIGPIPE, SIG_IGN);  // as the agent runs
    auto r = runProcess({"grep", "SigIgn", "/proc/self/status"}, kCapture);
    std::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(r.ok()) << r.error();
    // The SIGPIPE bit of the ignored mask must be clear in the child.
    auto mask = std::stoull(r->stdoutText.substr(r->stdoutText.find(':') + 1), nullptr, 16);
    // Signal n has bit n - 1: SIGPIPE is 13, so the bit is 0x1000.
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->stdoutText;
}

TEST(RunProcess, ChildStartsWithTheOpenFileLimitTheProcessStartedWith) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // Lowering the soft limit gives the raise something to do. The hard limit stays as it was, so
    // the soft one can go up again without privileges.
    rlimit usual{1024, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);

    raiseOpenFileLimit();
    rlimit raised{};
    getrlimit(RLIMIT_NOFILE, &raised);
    EXPECT_EQ(raised.rlim_cur, saved.rlim_max);

    auto r = runProcess({"grep", "Max open files", "/proc/self/limits"}, kCapture);
    ASSERT_TRUE(r.ok()) << r.error();
    // The line reads "Max open files", then the soft and the hard limit. Skipping the five letters
    // of "files" leaves the soft limit as the first number.
    std::istringstream fields(r->stdoutText.substr(r->stdoutText.find("files") + 5));
    unsigned long soft = 0;
    fields >> soft;
    EXPECT_EQ(soft, 1024u) << r->stdoutText;
}

// A child that has not finished by its deadline is killed, with whatever it started, and
// reaped; the run is a timeout soon after the deadline.
TEST(RunProcess, AChildPastItsDeadlineIsKilledWithWhatItStarted) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        bool capture;
        std::string marker;  // an argument of what must be gone afterwards
    };
    // Each sleep lasts over 30 seconds, far longer than the waits below, so a marker that
    // disappears was killed and did not simply finish.
    const Case cases[] = {
        {"silent", {"sleep", "31.25"}, false, "31.25"},
        {"writing, then holding its output open",
         {"sh", "-c", "echo started; exec sleep 32.25"},
         true,
         "32.25"},
        {"leaving a grandchild with its output",
         {"sh", "-c", "sleep 33.25 & echo started; wait"},
         true,
         "33.25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto asked = std::chrono::steady_clock::now();
        auto ran = runProcess(
            c.argv, {.captureStdout = c.capture, .extraEnvironment = {}, .timeout = 300ms});
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_FALSE(ran.ok());
        EXPECT_TRUE(ran.error().is(ErrorKind::TimedOut));
        EXPECT_EQ(ran.error().message(), c.argv[0] + " did not finish within 300 ms");
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 3s);
        // Polled, because a killed grandchild is not this process's to reap and may take a moment
        // to vanish.
        EXPECT_TRUE(test::waitFor([&] { return !processWithArgument(c.marker); }, 5s));
        // waitpid gives 0 for a child still running, a pid for one just reaped, and -1 with ECHILD
        // when there is none. Clearing errno keeps an older ECHILD from passing the check.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child left to reap";
        EXPECT_EQ(errno, ECHILD);
    }
    auto quick = runProcess({"sh", "-c", "echo done"},
                            {.captureStdout = true, .extraEnvironment = {}, .timeout = 5s});
    ASSERT_TRUE(quick.ok()) << quick.error();
    EXPECT_EQ(quick->stdoutText, "done\n");
}

// No child outlives the process that started it, whatever ends that process.
TEST(RunProcess, AChildEndsWithTheProcessThatStartedIt) {
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        (void)runProcess({"sleep", "34.25"},
                         {.captureStdout = false, .extraEnvironment = {}, .timeout = std::nullopt});
        _exit(0);
    }
    // The sleep must be seen running first, or its absence later would prove nothing.
    EXPECT_TRUE(test::waitFor([] { return processWithArgument("34.25"); }, 5s));
    ::kill(starter, SIGKILL);
    // SIGKILL cannot be caught, so no cleanup code in the starter can account for the sleep's end.
    ASSERT_EQ(waitpid(starter, nullptr, 0), starter);
    EXPECT_TRUE(test::waitFor([] { return !processWithArgument("34.25"); }, 5s));
}

}  // namespace
}  // namespace qv
