/*
 * Records log messages through the logger's observer hook. The observer appends to entries_ under
 * mu_ and signals changed_; the readers copy or count under the same mutex, and the wait methods
 * sleep on changed_ until their predicate holds or time runs out. Returned vectors are snapshots,
 * so later messages do not alter them.
 */
#include "tests/support/captured_log.h"

#include <algorithm>

#include "base/log_testing.h"

namespace qv::test {

CapturedLog::CapturedLog() {
    setLogObserver([this](const std::string& line) {
        {
            // The clock is read with the lock held, so the times in entries_ never run backwards,
            // even when several threads log at once.
            std::lock_guard lock(mu_);
            entries_.push_back({Clock::now(), line});
        }
        // Notified after the lock is released, so a woken waiter does not block on mu_ straight
        // away.
        changed_.notify_all();
    });
}

CapturedLog::~CapturedLog() {
    // The observer captures `this`, so it must be taken out before the members go.
    setLogObserver(nullptr);
}

std::vector<std::string> CapturedLog::lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const Entry& entry : entries_)
        result.push_back(entry.text);
    return result;
}

size_t CapturedLog::count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [&](const Entry& e) { return e.text == line; }));
}

std::vector<std::string> CapturedLog::linesStartingWith(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> result;
    for (const Entry& entry : entries_) {
        if (entry.text.starts_with(prefix))
            result.push_back(entry.text);
    }
    return result;
}

std::vector<CapturedLog::Clock::time_point> CapturedLog::timesStartingWith(
    const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> result;
    for (const Entry& entry : entries_) {
        if (entry.text.starts_with(prefix))
            result.push_back(entry.at);
    }
    return result;
}

bool CapturedLog::waitForLine(const std::string& line, size_t times,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Messages logged before the wait count too, and `times` of 0 succeeds at once.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                 [&](const Entry& e) { return e.text == line; })) >=
               times;
    });
}

bool CapturedLog::waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.text.starts_with(prefix); });
    });
}

}  // namespace qv::test
