#include "tests/support/captured_log.h"

#include <algorithm>

#include "base/log.h"

namespace qv::test {

CapturedLog::CapturedLog() {
    setLogObserver([this](const std::string& line) {
        {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
        }
        changed_.notify_all();
    });
}

CapturedLog::~CapturedLog() {
    setLogObserver(nullptr);
}

std::vector<std::string> CapturedLog::lines() {
    std::lock_guard lock(mu_);
    return lines_;
}

size_t CapturedLog::count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool CapturedLog::waitForLine(const std::string& line, size_t times,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
}

}  // namespace qv::test
