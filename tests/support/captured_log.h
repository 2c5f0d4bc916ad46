// What the code under test logged in this process: every message (without its time stamp)
// from the moment the object is made until it goes. One at a time per process, since it
// takes the logger's one observer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

class CapturedLog {
  public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines();
    // How many messages equal `line`.
    size_t count(const std::string& line);
    // Waits until at least `times` messages equal `line`.
    bool waitForLine(const std::string& line, size_t times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace qv::test
