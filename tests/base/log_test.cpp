#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

TEST(LogLine, HasLocalDateTimeThenTheMessage) {
    test::ScopedEnv env;
    env.set("TZ", "UTC");
    tzset();
    struct Case {
        long epoch;
        std::string message, line;
    };
    const Case cases[] = {
        {0, "hello", "1970/01/01 00:00:00 hello\n"},
        {1700000000, "screen size: 1920x1080", "2023/11/14 22:13:20 screen size: 1920x1080\n"},
        {951782400, "", "2000/02/29 00:00:00 \n"},
        {4102444799, "last second", "2099/12/31 23:59:59 last second\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatLogLine(c.epoch, c.message), c.line);

    env.set("TZ", "Asia/Kolkata");  // +05:30: local time, not UTC
    tzset();
    EXPECT_EQ(formatLogLine(0, "x"), "1970/01/01 05:30:00 x\n");
    env.set("TZ", "UTC");
    tzset();
}

// Runs `body` with this process's standard error sent to a file; returns what it wrote.
std::string capturedStderr(const std::function<void()>& body) {
    char path[] = "/tmp/qvlog.XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::string text = test::readFile(path);
    unlink(path);
    return text;
}

// Runs `body` in a child process (it may end the process) with standard error sent to a
// file; returns what it wrote.
std::string stderrOf(const std::function<void()>& body, int* exitStatus = nullptr) {
    char path[] = "/tmp/qvlog.XXXXXX";
    int fd = mkstemp(path);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDERR_FILENO);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string text = test::readFile(path);
    close(fd);
    unlink(path);
    return text;
}

TEST(Logger, WritesOneLinePerEventToStandardError) {
    std::string out = capturedStderr([] {
        log("screen size: ", 1920, "x", 1080);
        log("send screen size: ", Error("broken pipe"));
    });
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::istringstream lines(out);
    std::string first, second, rest;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, rest));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, line)) << first;
    EXPECT_EQ(m[1], "screen size: 1920x1080");
    ASSERT_TRUE(std::regex_match(second, m, line)) << second;
    EXPECT_EQ(m[1], "send screen size: broken pipe");
}

TEST(Logger, FatalLineEndsTheProcessWithStatusOne) {
    int status = -1;
    std::string out = stderrOf(
        [] {
            fatal("listen: ", "address already in use");
            log("never written");
        },
        &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find(" listen: address already in use\n"), std::string::npos);
    EXPECT_EQ(out.find("never written"), std::string::npos);
}

// The tray and the start-up run side by side, and either may end the process: the fatal
// line is the last one, whatever the other threads log meanwhile.
TEST(Logger, NoLineFromAnotherThreadFollowsTheFatalOne) {
    for (int round = 0; round < 20; ++round) {
        int status = -1;
        std::string out = stderrOf(
            [] {
                std::vector<std::thread> busy;
                for (int t = 0; t < 4; ++t)
                    busy.emplace_back([] {
                        for (;;)
                            log("screen size: 1920x1080");
                    });
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                fatal("tray: cannot open display: ");
            },
            &status);
        ASSERT_EQ(status, 1);
        ASSERT_GT(out.size(), 1u);
        const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
        ASSERT_TRUE(last.ends_with(" tray: cannot open display: \n"))
            << "round " << round << ": " << last;
    }
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
    const int threads = 8, perThread = 300;
    std::string payload(500, 'x');
    std::string out = capturedStderr([&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    log("thread ", t, " line ", i, " ", payload);
            });
        }
        for (auto& th : pool)
            th.join();
    });
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d+ line \d+ x{500})");
    std::istringstream lines(out);
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        ASSERT_TRUE(std::regex_match(l, line)) << "mangled line: " << l.substr(0, 80);
        ++count;
    }
    EXPECT_EQ(count, threads * perThread);
}

TEST(Logger, ObserverSeesEachMessage) {
    std::vector<std::string> seen;
    setLogObserver([&](const std::string& m) { seen.push_back(m); });
    log("a ", 1);
    log("b");
    setLogObserver(nullptr);
    log("c");
    EXPECT_EQ(seen, (std::vector<std::string>{"a 1", "b"}));
}

}  // namespace
}  // namespace qv
