// A move-only owner of a file descriptor, and the one way to write a whole buffer to one.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Writes all of `bytes` to a blocking descriptor, going on after interruptions and short
// writes. A failure reads "what: <strerror>".
Result<void> writeAll(int fd, std::string_view bytes, std::string_view what = "write");

}  // namespace qv
