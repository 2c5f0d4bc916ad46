// What the code under test logged in this process: every message (without its time stamp),
// with the moment it was logged, from when the object is made until it goes. One at a time
// per process, since it takes the logger's one observer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

class CapturedLog {
  public:
    using Clock = std::chrono::steady_clock;

    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every message so far, in order.
    std::vector<std::string> lines();
    // How many messages equal `line`.
    size_t count(const std::string& line);
    // The messages that start with `prefix`, in order.
    std::vector<std::string> linesStartingWith(const std::string& prefix);
    // When each message that starts with `prefix` was logged, in order.
    std::vector<Clock::time_point> timesStartingWith(const std::string& prefix);
    // Waits until at least `times` messages equal `line`.
    bool waitForLine(const std::string& line, size_t times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a message starts with `prefix`.
    bool waitForPrefix(const std::string& prefix,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    struct Entry {
        Clock::time_point at;
        std::string text;
    };

    // Called by whichever thread logs; everything else reads under `mu_` too.
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

}  // namespace qv::test
