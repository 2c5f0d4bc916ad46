#include "base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <new>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/log_testing.h"
#include "base/task.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// A writer that could not start is tried again at most this often; meanwhile lines are
// written by their callers, as a logger without a task of its own would.
constexpr std::chrono::seconds kWriterRetry{1};

struct Logger {
    std::mutex mu;
    std::condition_variable queued;   // the writer waits for lines
    std::condition_variable written;  // flushes wait for the queue to empty
    std::deque<std::string> lines;    // stamped, each with its line end
    size_t bytes = 0;                 // of `lines`
    bool writing = false;             // the writer holds a line taken from the queue
    // Since the queue was last full: lines are dropped until it has drained to half, so that
    // a log that cannot keep up loses one stretch of lines, counted in one line.
    bool dropping = false;
    unsigned long long dropped = 0;  // since the last line that counted them
    bool ending = false;             // a fatal line is on its way: nothing more is taken
    enum class Writer { NotStarted, Running, Failed } writer = Writer::NotStarted;
    Clock::time_point lastStart{};
    Task* task = nullptr;  // never ended: the writer lives as long as the process
    std::function<void(const std::string&)> observer;
};

Logger& logger();

// fork() keeps only the forking thread: a child that logs gets a writer of its own, and
// the parent's queue is the parent's to write. The lock is held across the fork, so the
// child's copy of the queue is whole.
void lockForFork() {
    logger().mu.lock();
}
void unlockAfterFork() {
    logger().mu.unlock();
}
void resetInChild() {
    Logger& l = logger();
    l.lines.clear();
    l.bytes = 0;
    l.writing = false;
    l.dropping = false;
    l.dropped = 0;
    l.writer = Logger::Writer::NotStarted;
    l.task = nullptr;  // the parent's writer, which does not exist here: never joined
    // Their waiters were the parent's threads.
    new (&l.queued) std::condition_variable;
    new (&l.written) std::condition_variable;
    l.mu.unlock();
}

Logger& logger() {
    // Never destroyed: tasks log until the process ends, the exit handlers included.
    static Logger* const l = [] {
        auto* made = new Logger;
        pthread_atfork(lockForFork, unlockAfterFork, resetInChild);
        std::atexit([] { (void)flushLog(); });
        return made;
    }();
    return *l;
}

void tellObserver(Logger& l, const std::string& message) {
    if (l.observer)
        l.observer(message);
}

// Under the lock: queues the line that counts the dropped ones, once the queue has room.
void countDroppedOnceDrained(Logger& l) {
    if (!l.dropping || l.ending || l.bytes > kLogQueueBytes / 2)
        return;
    const std::string message = droppedLinesMessage(l.dropped);
    std::string line = formatLogLine(static_cast<long>(std::time(nullptr)), message);
    l.bytes += line.size();
    l.lines.push_back(std::move(line));
    l.dropping = false;
    l.dropped = 0;
    tellObserver(l, message);
    l.queued.notify_one();
}

void writeOut(Logger& l) {
    std::unique_lock lock(l.mu);
    for (;;) {
        l.queued.wait(lock, [&] { return !l.lines.empty(); });
        std::string line = std::move(l.lines.front());
        l.lines.pop_front();
        l.bytes -= line.size();
        l.writing = true;
        lock.unlock();
        (void)writeAll(STDERR_FILENO, line);  // nowhere left to report a failing standard error
        lock.lock();
        l.writing = false;
        countDroppedOnceDrained(l);
        if (l.lines.empty())
            l.written.notify_all();
    }
}

// Under the lock: true when the writer runs. Its thread blocks every signal, whatever the
// thread that logs first has blocked: a process-directed signal must reach the thread
// that waits for it, never end the process here.
bool writerRunning(Logger& l) {
    if (l.writer == Logger::Writer::Running)
        return true;
    const auto now = Clock::now();
    if (l.writer == Logger::Writer::Failed && now - l.lastStart < kWriterRetry)
        return false;
    l.lastStart = now;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    auto started = Task::start([&l](const std::stop_token&) { writeOut(l); }, "log writer");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        l.writer = Logger::Writer::Failed;
        return false;
    }
    l.task = new Task(std::move(*started));
    l.writer = Logger::Writer::Running;
    return true;
}

// Writes `bytes` unless standard error takes none of it until `deadline`.
void writeBefore(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const int left = msLeft(deadline);
        pollfd ready{fd, POLLOUT, 0};
        if (left == 0 || ::poll(&ready, 1, left) <= 0)
            return;
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return;
        if (n > 0)
            bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string formatLogLine(long epochSeconds, std::string_view message) {
    time_t t = static_cast<time_t>(epochSeconds);
    struct tm local {};
    localtime_r(&t, &local);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp);
    line += message;
    line += '\n';
    return line;
}

std::string droppedLinesMessage(unsigned long long count) {
    return std::to_string(count) + (count == 1 ? " log line" : " log lines") +
           " dropped: the log could not keep up";
}

void logLine(std::string_view message) {
    std::string line = formatLogLine(static_cast<long>(std::time(nullptr)), message);
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    if (l.ending)
        return;
    if (!writerRunning(l)) {
        (void)writeAll(STDERR_FILENO, line);
        tellObserver(l, std::string(message));
        return;
    }
    countDroppedOnceDrained(l);
    if (l.dropping || l.bytes + line.size() > kLogQueueBytes) {
        l.dropping = true;
        ++l.dropped;
        return;
    }
    l.bytes += line.size();
    l.lines.push_back(std::move(line));
    tellObserver(l, std::string(message));
    l.queued.notify_one();
}

void logFatal(std::string_view message) {
    const std::string line = formatLogLine(static_cast<long>(std::time(nullptr)), message);
    Logger& l = logger();
    // Held until the process has ended: no other line comes after the fatal one.
    std::unique_lock lock(l.mu);
    l.ending = true;
    const auto deadline = Clock::now() + kFatalLogWait;
    l.written.wait_until(lock, deadline, [&] { return l.lines.empty() && !l.writing; });
    // What standard error did not take in time is lost with the process: said, then the end.
    const unsigned long long lost = l.dropped + l.lines.size();
    l.lines.clear();
    std::string out;
    if (lost > 0) {
        const std::string count = droppedLinesMessage(lost);
        out = formatLogLine(static_cast<long>(std::time(nullptr)), count);
        tellObserver(l, count);
    }
    out += line;
    tellObserver(l, std::string(message));
    writeBefore(STDERR_FILENO, out, Clock::now() + kFatalLogWait);
    // Not exit(): the process's statics would be destroyed underneath its running threads.
    std::quick_exit(1);
}

bool flushLog(std::chrono::milliseconds timeout) {
    Logger& l = logger();
    std::unique_lock lock(l.mu);
    return l.written.wait_for(lock, timeout, [&] { return l.lines.empty() && !l.writing; });
}

void setLogObserver(std::function<void(const std::string&)> o) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.observer = std::move(o);
}

}  // namespace qv
