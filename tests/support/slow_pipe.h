// A named pipe for a child's standard error, read by a thread of its own at a set rate, as a
// journal under load, a terminal or a pipe into a slow program reads: what the writer sees
// when its reader cannot keep up. The pipe itself holds only `pipeBytes`, so the writer
// meets the slow reader almost at once.
//
// Thread contract: construct, read and destroy on any one thread; the reading thread only
// appends to the text, under its own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"

namespace qv::test {

class SlowPipe {
  public:
    // Makes the pipe in a folder of its own (removed with it) and opens its reading end, so
    // that a writer's open of it does not wait.
    explicit SlowPipe(size_t bytesPerSecond, size_t pipeBytes = 4096);
    ~SlowPipe();
    SlowPipe(const SlowPipe&) = delete;
    SlowPipe& operator=(const SlowPipe&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Everything read so far.
    std::string text();

  private:
    void run();

    std::filesystem::path folder_;
    std::filesystem::path path_;
    const size_t bytesPerSecond_;
    UniqueFd fd_;
    std::mutex mu_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qv::test
