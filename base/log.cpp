/*
 * Formats time-stamped lines and writes them to standard error under one mutex, which also guards
 * the observer. A fatal message takes the same path and then ends the process.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/fd.h"

namespace qv {
namespace {

// Built on first use, so code that logs during static initialisation finds it ready.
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

void logLine(std::string_view message) {
    std::string line = formatLogLine(static_cast<long>(std::time(nullptr)), message);
    std::lock_guard lock(logMutex());
    (void)writeAll(STDERR_FILENO, line);  // nowhere left to report a failing standard error
    // The mutex is still held and not recursive: an observer that logs or calls setLogObserver
    // would deadlock.
    if (observer())
        observer()(std::string(message));
}

void logFatal(std::string_view message) {
    logLine(message);
    std::lock_guard lock(logMutex());  // no other line may start after the fatal one
    // Runs no static destructors, which could destroy objects that other threads still use.
    _exit(1);
}

void setLogObserver(std::function<void(const std::string&)> o) {
    std::lock_guard lock(logMutex());
    observer() = std::move(o);
}

}  // namespace qv
