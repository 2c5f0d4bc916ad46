// Every line the agent's logger writes while the recorder lives, for tests that check log
// lines. One recorder at a time (it is the logger's one observer).
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/environment.h"

namespace qv::test {

class LogRecorder {
  public:
    LogRecorder() {
        setLogObserver([this](const std::string& message) {
            std::lock_guard lock(mu_);
            lines_.push_back(message);
        });
    }
    ~LogRecorder() { setLogObserver(nullptr); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // The lines that start with `prefix`, in order.
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& line : lines()) {
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        }
        return found;
    }
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 5s) {
        return test::waitFor(
            [&] {
                auto all = lines();
                return std::find(all.begin(), all.end(), line) != all.end();
            },
            timeout);
    }
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = 5s) {
        return test::waitFor([&] { return !linesStartingWith(prefix).empty(); }, timeout);
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace qv::test
