#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/fd.h"

namespace qv {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

std::function<void(const std::string&)>& observer() {
    static std::function<void(const std::string&)> o;
    return o;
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

namespace {

// Under the log lock.
void writeLine(const std::string& line, std::string_view message) {
    (void)writeAll(STDERR_FILENO, line);  // nowhere left to report a failing standard error
    if (observer())
        observer()(std::string(message));
}

}  // namespace

void logLine(std::string_view message) {
    const std::string line = formatLogLine(static_cast<long>(std::time(nullptr)), message);
    std::lock_guard lock(logMutex());
    writeLine(line, message);
}

void logFatal(std::string_view message) {
    const std::string line = formatLogLine(static_cast<long>(std::time(nullptr)), message);
    // Held until the process has ended: no other line comes after the fatal one.
    std::lock_guard lock(logMutex());
    writeLine(line, message);
    _exit(1);
}

void setLogObserver(std::function<void(const std::string&)> o) {
    std::lock_guard lock(logMutex());
    observer() = std::move(o);
}

}  // namespace qv
