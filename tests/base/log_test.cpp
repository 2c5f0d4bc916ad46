#include "base/log.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/log_testing.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

TEST(LogLine, HasLocalDateTimeThenTheMessage) {
    test::ScopedEnv env;
    env.set("TZ", "UTC");
    // The C library keeps its own copy of the zone, so each change of TZ is followed by tzset.
    tzset();
    struct Case {
        long epoch;
        std::string message, line;
    };
    // The rows include the leap day of 2000, an empty message, which still leaves the space after
    // the time, and a time above 2147483647, the largest signed 32-bit value.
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
    EXPECT_TRUE(flushLog(std::chrono::seconds(10)));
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
        // _exit skips exit handlers and stdio flushing, so the child does not print the parent's
        // buffered test output a second time.
        _exit(0);
    }
    int status = 0;
    // Waiting first means the child has written all it will before the file is read.
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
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
    // A third line would mean that one event was split or logged twice.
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
            // Reached only if fatal returns; the child would then end with status 0 and this text
            // in the file.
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

// Eight threads log faster than a file takes the lines: every line comes out whole, and
// every one that did not come out is counted in a line of its own.
TEST(Logger, LinesFromManyThreadsNeverInterleaveAndEachIsWrittenOrCounted) {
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
    std::regex dropped(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) log lines? dropped: the log could not keep up)");
    std::istringstream lines(out);
    std::string l;
    int count = 0;
    long counted = 0;
    std::smatch m;
    while (std::getline(lines, l)) {
        if (std::regex_match(l, m, dropped)) {
            counted += std::stol(m[1]);
            continue;
        }
        ASSERT_TRUE(std::regex_match(l, line)) << "mangled line: " << l.substr(0, 80);
        ++count;
    }
    EXPECT_EQ(count + counted, threads * perThread) << count << " written";
}

// A child process whose standard error is a pipe that this process reads when it likes: it
// runs `body` (which may end the process) and then ends with status 0. `body` gets a
// descriptor to tell the parent that it got past its logging.
class ChildOnAPipe {
  public:
    explicit ChildOnAPipe(const std::function<void(int told)>& body) {
        int err[2], told[2];
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(told, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            body(told[1]);
            _exit(0);
        }
        close(err[1]);
        close(told[1]);
        err_ = UniqueFd(err[0]);
        told_ = UniqueFd(told[0]);
    }
    ~ChildOnAPipe() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // True once the child has told, within `timeout`.
    bool told(std::chrono::milliseconds timeout) {
        pollfd p{told_.get(), POLLIN, 0};
        char byte;
        return poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
               read(told_.get(), &byte, 1) == 1;
    }
    // Reads standard error to its end.
    std::string readAll() {
        std::string out;
        char buffer[65536];
        for (ssize_t n; (n = read(err_.get(), buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        }
        return out;
    }
    // The exit status once the child has ended within `timeout`; -1 for a signal.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    UniqueFd err_, told_;
    std::optional<int> status_;
};

void tell(int fd) {
    (void)!write(fd, "1", 1);
}

const std::string kFloodPayload(200, 'y');
constexpr int kFloodLines = 3000;  // about 690 KB: more than the queue and a pipe hold

void logFlood() {
    for (int i = 0; i < kFloodLines; ++i)
        log("line ", i, " ", kFloodPayload);
}

// What came out of a flood: the numbers of the flood's lines in order, the counts of the
// dropped-lines lines, and every other message, in order.
struct FloodOut {
    std::vector<int> numbers;
    std::vector<long> dropped;
    std::vector<std::string> others;
    std::vector<std::string> order;  // "line", "dropped" or the other message
};

FloodOut parseFlood(const std::string& out) {
    static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    static const std::regex flood("line (\\d+) y{200}");
    static const std::regex counted(R"((\d+) log lines? dropped: the log could not keep up)");
    FloodOut parsed;
    std::smatch m, n;
    for (const std::string& line : test::splitLines(out)) {
        EXPECT_TRUE(std::regex_match(line, m, stamped)) << "mangled: " << line.substr(0, 80);
        const std::string message = m[1];
        if (std::regex_match(message, n, flood)) {
            parsed.numbers.push_back(std::stoi(n[1]));
            if (parsed.order.empty() || parsed.order.back() != "line")
                parsed.order.push_back("line");
        } else if (std::regex_match(message, n, counted)) {
            parsed.dropped.push_back(std::stol(n[1]));
            parsed.order.push_back("dropped");
        } else {
            parsed.others.push_back(message);
            parsed.order.push_back(message);
        }
    }
    return parsed;
}

// A standard error that nobody reads for a while holds up no caller: the lines beyond what
// the queue holds are dropped, one stretch of them, and counted in one line once the reader
// has caught up; the lines after it come out as usual.
TEST(Logger, AStandardErrorNobodyReadsHoldsUpNoCallerAndTheDroppedLinesAreCounted) {
    ChildOnAPipe child([](int told) {
        logFlood();
        tell(told);
        EXPECT_TRUE(flushLog(std::chrono::seconds(60)));
        log("after the flood");
        EXPECT_TRUE(flushLog(std::chrono::seconds(10)));
    });
    ASSERT_TRUE(child.told(std::chrono::seconds(30))) << "the flood waited for standard error";
    const FloodOut out = parseFlood(child.readAll());
    EXPECT_EQ(child.waitExit(std::chrono::seconds(30)), 0);

    ASSERT_FALSE(out.numbers.empty());
    for (size_t i = 0; i < out.numbers.size(); ++i)
        ASSERT_EQ(out.numbers[i], static_cast<int>(i)) << "the lines kept are the first ones";
    ASSERT_EQ(out.dropped.size(), 1u);
    EXPECT_GT(out.dropped[0], 0);
    EXPECT_EQ(static_cast<long>(out.numbers.size()) + out.dropped[0], kFloodLines);
    EXPECT_EQ(out.order, (std::vector<std::string>{"line", "dropped", "after the flood"}));
}

// After a flood, a fatal line still comes last: what is queued goes out first while the
// reader keeps up, and anything that could not is counted just before it.
TEST(Logger, AFatalLineAfterAFloodIsTheLastLineAndTheProcessEnds) {
    ChildOnAPipe child([](int told) {
        logFlood();
        tell(told);
        fatal("listen: address already in use");
    });
    ASSERT_TRUE(child.told(std::chrono::seconds(30)));
    const FloodOut out = parseFlood(child.readAll());
    EXPECT_EQ(child.waitExit(std::chrono::seconds(30)), 1);
    ASSERT_FALSE(out.order.empty());
    EXPECT_EQ(out.order.back(), "listen: address already in use");
    EXPECT_EQ(out.others, std::vector<std::string>{"listen: address already in use"});
    long counted = 0;
    for (long n : out.dropped)
        counted += n;
    EXPECT_EQ(static_cast<long>(out.numbers.size()) + counted, kFloodLines);
}

// A standard error that is never read keeps neither the flood's callers nor a fatal end
// waiting for ever: the process ends with status 1 within the fatal line's two waits.
TEST(Logger, AStandardErrorThatIsNeverReadDoesNotKeepAFatalEndFromEnding) {
    ChildOnAPipe child([](int told) {
        logFlood();
        tell(told);
        fatal("identity: no space left on device");
    });
    ASSERT_TRUE(child.told(std::chrono::seconds(30)));
    EXPECT_EQ(child.waitExit(2 * kFatalLogWait + std::chrono::seconds(20)), 1);
}

// GLib's messages, from threads that log beside the agent's own lines, come out as whole
// lines of the log in GLib's words; debug messages are left out as GLib leaves them out.
TEST(GLibMessages, AreWholeLinesOfTheLog) {
    const std::string out = stderrOf([] {
        g_unsetenv("G_MESSAGES_DEBUG");
        takeOverGLibMessages();
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; ++t) {
            pool.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    log("agent thread ", t, " line ", i);
            });
            pool.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    g_log("Qv-Test", G_LOG_LEVEL_WARNING, "glib thread %d line %d", t, i);
            });
        }
        for (auto& thread : pool)
            thread.join();
        g_log("Qv-Test", G_LOG_LEVEL_MESSAGE, "a message");
        g_log("Qv-Test", G_LOG_LEVEL_CRITICAL, "first line\nsecond line");
        g_log("Qv-Test", G_LOG_LEVEL_DEBUG, "a debug message");
        g_log("Qv-Test", G_LOG_LEVEL_WARNING, "%s", std::string(5000, 'y').c_str());
        (void)flushLog();
    });
    const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> rest;
    int agentLines = 0, glibLines = 0;
    std::smatch m;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, m, stamped)) << "not a line of the log: " << line;
        const std::string message = m[1];
        if (std::regex_match(message, std::regex(R"(agent thread \d line \d+)")))
            ++agentLines;
        else if (std::regex_match(message,
                                  std::regex(R"(Qv-Test-WARNING \*\*: glib thread \d line \d+)")))
            ++glibLines;
        else
            rest.push_back(message);
    }
    EXPECT_EQ(agentLines, 800);
    EXPECT_EQ(glibLines, 800);
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "Qv-Test-Message: a message",
                        "Qv-Test-CRITICAL **: first line second line",
                        "Qv-Test-WARNING **: " + std::string(4096, 'y') + "…",
                    }));
}

// A message that ends the process (an error always does; a critical when criticals are made
// fatal, as G_DEBUG=fatal-criticals makes them) is in the log before it ends.
TEST(GLibMessages, OneThatEndsTheProcessIsWrittenFirst) {
    struct Case {
        GLogLevelFlags level;
        std::string line;
    };
    for (const Case& c : {Case{G_LOG_LEVEL_ERROR, "Qv-Test-ERROR **: cannot go on"},
                          Case{G_LOG_LEVEL_CRITICAL, "Qv-Test-CRITICAL **: cannot go on"}}) {
        SCOPED_TRACE(c.line);
        int status = 0;
        const std::string out = stderrOf(
            [&] {
                const rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                takeOverGLibMessages();
                g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | c.level));
                log("before");
                g_log("Qv-Test", c.level, "cannot go on");
            },
            &status);
        EXPECT_EQ(status, -1) << "the process ended by a signal";
        EXPECT_NE(out.find(" before\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" " + c.line + "\n"), std::string::npos) << out;
    }
}

TEST(Logger, ObserverSeesEachMessage) {
    std::vector<std::string> seen;
    setLogObserver([&](const std::string& m) { seen.push_back(m); });
    log("a ", 1);
    log("b");
    // The observer refers to the local `seen`, so it must be gone before the test returns.
    setLogObserver(nullptr);
    log("c");
    EXPECT_EQ(seen, (std::vector<std::string>{"a 1", "b"}));
}

}  // namespace
}  // namespace qv
